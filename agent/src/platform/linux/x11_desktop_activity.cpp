// Idle time from the X server's IDLETIME counter (SYNC extension), the foreground process from
// _NET_ACTIVE_WINDOW and that window's _NET_WM_PID.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/sync.h>

#include <cstring>
#include <string>

#include "platform/desktop_activity.hpp"
#include "platform/linux/x11_connection.hpp"

namespace zr::platform {
namespace {

struct Conn {
    Conn() : dpy(open_x_display()) {}
    ~Conn() {
        if (dpy) XCloseDisplay(dpy);
    }
    Display* dpy;
};

std::optional<unsigned long> cardinal_property(Display* dpy, Window w, const char* name,
                                               Atom type) {
    Atom prop = XInternAtom(dpy, name, True);
    if (prop == None) return std::nullopt;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 1, False, type, &actual, &format, &count, &after,
                           &data) != Success ||
        !data)
        return std::nullopt;
    std::optional<unsigned long> v;
    if (actual == type && format == 32 && count == 1) v = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return v;
}

}  // namespace

std::optional<uint64_t> input_idle_millis() {
    Conn c;
    if (!c.dpy) return std::nullopt;
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XSyncQueryExtension(c.dpy, &ev, &err) || !XSyncInitialize(c.dpy, &major, &minor))
        return std::nullopt;
    int n = 0;
    XSyncSystemCounter* counters = XSyncListSystemCounters(c.dpy, &n);
    if (!counters) return std::nullopt;
    std::optional<uint64_t> idle;
    for (int i = 0; i < n; ++i) {
        if (std::strcmp(counters[i].name, "IDLETIME") != 0) continue;
        XSyncValue v;
        if (XSyncQueryCounter(c.dpy, counters[i].counter, &v))
            idle = (static_cast<uint64_t>(static_cast<uint32_t>(XSyncValueHigh32(v))) << 32) |
                   XSyncValueLow32(v);
        break;
    }
    XSyncFreeSystemCounterList(counters);
    return idle;
}

std::optional<uint64_t> foreground_process_id() {
    Conn c;
    if (!c.dpy) return std::nullopt;
    auto active =
        cardinal_property(c.dpy, DefaultRootWindow(c.dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || *active == 0) return std::nullopt;
    auto pid = cardinal_property(c.dpy, static_cast<Window>(*active), "_NET_WM_PID", XA_CARDINAL);
    if (!pid || *pid == 0) return std::nullopt;
    return *pid;
}

}  // namespace zr::platform
