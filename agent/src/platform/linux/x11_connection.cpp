#include "platform/linux/x11_connection.hpp"

#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xge.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/sync.h>

#include <mutex>

namespace zr::platform {

namespace {

int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

// The extensions' per-process state is made on this connection before any other thread can race
// to make it, and is never torn down: the connection is never closed.
Display* keep_extension_state() {
    Display* keeper = XOpenDisplay(nullptr);
    if (!keeper) return nullptr;
    int a = 0, b = 0, c = 0;
    XGEQueryExtension(keeper, &a, &b);
    XShmQueryExtension(keeper);
    XDamageQueryExtension(keeper, &a, &b);
    XFixesQueryExtension(keeper, &a, &b);
    XRRQueryExtension(keeper, &a, &b);
    XTestQueryExtension(keeper, &a, &b, &c, &c);
    XSyncQueryExtension(keeper, &a, &b);
    return keeper;
}

}  // namespace

Display* open_x_display(const char* name) {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(ignore_x_errors);
    });
    {
        // Tried again at each open until a display answers: the agent may start before the desktop.
        static std::mutex mu;
        static Display* keeper = nullptr;
        std::lock_guard lk(mu);
        if (!keeper) keeper = keep_extension_state();
    }
    return XOpenDisplay(name && *name ? name : nullptr);
}

}  // namespace zr::platform
