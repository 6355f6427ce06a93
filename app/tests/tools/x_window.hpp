// Test tools: finding a window of the suite's screen by its title.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace vemto_tools {

// GTK puts a title that is not Latin-1 only in _NET_WM_NAME (UTF-8); WM_NAME then holds compound
// text.
inline bool named(Display* d, Window w, const char* title) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        bool match =
            format == 8 && std::strlen(title) == count && std::memcmp(data, title, count) == 0;
        XFree(data);
        if (match) return true;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool match = std::strcmp(name, title) == 0;
        XFree(name);
        if (match) return true;
    }
    return false;
}

// The first window below `w` with the title; with `viewable`, only one that is on the screen.
inline Window find_window(Display* d, Window w, const char* title, bool viewable = false) {
    XWindowAttributes a{};
    if (named(d, w, title) &&
        (!viewable || (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)))
        return w;
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, kids[i], title, viewable);
    if (kids) XFree(kids);
    return found;
}

// Other clients' windows come and go while the tree is walked (the suite shares one screen): a
// window gone between listing and reading is not the one looked for, not a reason to exit.
inline int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

// Waits up to `seconds` for the window to appear; 0 when it does not.
inline Window wait_for_window(Display* d, const char* title, double seconds,
                              bool viewable = false) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Window w = 0;
    while (!(w = find_window(d, DefaultRootWindow(d), title, viewable))) {
        if (std::chrono::steady_clock::now() > until) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return w;
}

}  // namespace vemto_tools
