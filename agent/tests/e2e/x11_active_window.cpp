#include "e2e/x11_active_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zr::test {

struct ActiveWindow::X {
    Display* d = nullptr;
    Window w = 0;
};

std::unique_ptr<ActiveWindow> ActiveWindow::owned_by(pid_t pid, const char* display, bool shown,
                                                     int x, int y) {
    Display* d = XOpenDisplay(display);
    if (!d) return nullptr;
    std::unique_ptr<ActiveWindow> a(new ActiveWindow);
    a->x_ = std::make_unique<X>();
    a->x_->d = d;
    Window root = DefaultRootWindow(d);
    a->x_->w = XCreateSimpleWindow(d, root, x, y, 10, 10, 0, 0, 0);
    long owner = pid;
    XChangeProperty(d, a->x_->w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&owner), 1);
    long wid = static_cast<long>(a->x_->w);
    XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&wid), 1);
    if (shown) XMapWindow(d, a->x_->w);
    XSync(d, False);
    return a;
}

ActiveWindow::~ActiveWindow() {
    if (!x_ || !x_->d) return;
    XDeleteProperty(x_->d, DefaultRootWindow(x_->d),
                    XInternAtom(x_->d, "_NET_ACTIVE_WINDOW", False));
    XDestroyWindow(x_->d, x_->w);
    XSync(x_->d, False);
    XCloseDisplay(x_->d);
}

}  // namespace zr::test
