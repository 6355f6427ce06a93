// Every X connection of the agent is opened here. Threads open and close their own connections
// at any time, and the X extension libraries keep process-wide state per extension that one of
// them (the generic event extension) frees when its last connection closes and rebuilds on the
// next open, without a lock against a thread that is using it: with several threads that is a
// use after free. One connection kept for the life of the process holds that count above zero.
#pragma once

#include <X11/Xlib.h>

namespace zr::platform {

// A connection to the named display (the default one when null or empty), or null when there is
// none. Protocol errors of any connection are ignored: the caller sees a failed request instead
// of the process ending.
Display* open_x_display(const char* name = nullptr);

}  // namespace zr::platform
