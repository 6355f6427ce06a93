// Test tool: asks the window with the given title to close, as a window manager's close button
// would (WM_DELETE_WINDOW), waiting up to the given seconds for it to appear.
// Usage: close_window <title> [seconds]
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "x_window.hpp"

using namespace vemto_tools;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    double seconds = argc > 2 ? std::atof(argv[2]) : 20;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    XSetErrorHandler(ignore_errors);
    Window w = wait_for_window(d, argv[1], seconds);
    if (!w) return 1;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return 0;
}
