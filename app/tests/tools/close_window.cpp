// Test tool: asks the window with the given title to close, as a window manager's close button
// would (WM_DELETE_WINDOW), waiting up to the given seconds for it to appear.
// Usage: close_window <title> [seconds]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// GTK puts a title that is not Latin-1 only in _NET_WM_NAME (UTF-8); WM_NAME then holds compound
// text.
static bool named(Display* d, Window w, const char* title) {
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

static Window find(Display* d, Window w, const char* title) {
    if (named(d, w, title)) return w;
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = find(d, kids[i], title);
    if (kids) XFree(kids);
    return found;
}

// Other clients' windows come and go while the tree is walked (the suite shares one screen): a
// window gone between listing and reading is not the one looked for, not a reason to exit.
static int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    double seconds = argc > 2 ? std::atof(argv[2]) : 20;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    XSetErrorHandler(ignore_errors);
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Window w = 0;
    while (!(w = find(d, DefaultRootWindow(d), argv[1]))) {
        if (std::chrono::steady_clock::now() > until) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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
