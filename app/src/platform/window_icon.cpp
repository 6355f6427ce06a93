#include "platform/window_icon.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

namespace vemto {
namespace {

// Windows of another process come and go under our feet: an error about one that is already
// gone is no error of ours. The handler is the process's: in viewer mode the toolkit makes no
// X requests after its start.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

class X11IconKeeper : public WindowIconKeeper {
  public:
    X11IconKeeper(Display* d, pid_t pid, std::vector<unsigned long> icon)
        : d_(d), pid_(pid), icon_(std::move(icon)) {
        net_wm_pid_ = XInternAtom(d_, "_NET_WM_PID", False);
        net_wm_icon_ = XInternAtom(d_, "_NET_WM_ICON", False);
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this] { run(); });
    }
    ~X11IconKeeper() override {
        stop_ = true;
        if (wake_[1] >= 0) [[maybe_unused]]
            auto n = ::write(wake_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        XCloseDisplay(d_);
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

  private:
    void run() {
        Window root = DefaultRootWindow(d_);
        // New top-level windows, and the windows a window manager wraps them in.
        XSelectInput(d_, root, SubstructureNotifyMask);
        scan(root, 2);
        XFlush(d_);
        while (!stop_) {
            while (XPending(d_) > 0) {
                XEvent e;
                XNextEvent(d_, &e);
                on_event(e);
            }
            XFlush(d_);
            pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, wake_[0] >= 0 ? 2 : 1, 1000) < 0 && errno != EINTR) break;
            if (fds[0].revents & (POLLERR | POLLHUP)) break;
        }
    }

    // The windows under `w`, `depth` levels down: top-level windows and their frames' clients.
    void scan(Window w, int depth) {
        Window root_ret, parent;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d_, w, &root_ret, &parent, &children, &n)) return;
        for (unsigned i = 0; i < n; ++i) {
            consider(children[i]);
            if (depth > 1) scan(children[i], depth - 1);
        }
        if (children) XFree(children);
    }

    // A window that may become the browser's: its pid can be set after it is created.
    void consider(Window w) {
        XSelectInput(d_, w, PropertyChangeMask | SubstructureNotifyMask);
        if (owned_by_pid(w)) keep(w);
    }

    bool owned_by_pid(Window w) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool mine = false;
        if (XGetWindowProperty(d_, w, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) == Success &&
            data && format == 32 && count == 1)
            mine = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid_;
        if (data) XFree(data);
        return mine;
    }

    bool has_our_icon(Window w) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool same = false;
        if (XGetWindowProperty(d_, w, net_wm_icon_, 0, static_cast<long>(icon_.size()) + 1, False,
                               XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
            data && format == 32 && count == icon_.size() && after == 0)
            same = std::equal(icon_.begin(), icon_.end(), reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return same;
    }

    void keep(Window w) {
        kept_.insert(w);
        if (has_our_icon(w)) return;
        XChangeProperty(d_, w, net_wm_icon_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(icon_.data()),
                        static_cast<int>(icon_.size()));
    }

    void on_event(const XEvent& e) {
        switch (e.type) {
            case CreateNotify:
                consider(e.xcreatewindow.window);
                break;
            case ReparentNotify:
                consider(e.xreparent.window);
                break;
            case DestroyNotify:
                kept_.erase(e.xdestroywindow.window);
                break;
            case PropertyNotify: {
                Window w = e.xproperty.window;
                if (e.xproperty.atom == net_wm_pid_ && owned_by_pid(w))
                    keep(w);
                else if (e.xproperty.atom == net_wm_icon_ && kept_.count(w))
                    keep(w);
                break;
            }
            default:
                break;
        }
    }

    Display* d_;
    pid_t pid_;
    std::vector<unsigned long> icon_;  // _NET_WM_ICON: width, height, then ARGB pixels
    Atom net_wm_pid_ = None, net_wm_icon_ = None;
    std::set<Window> kept_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<WindowIconKeeper> WindowIconKeeper::start(pid_t pid,
                                                          std::span<const unsigned char> rgba,
                                                          std::string& error) {
    auto side = static_cast<unsigned long>(std::lround(std::sqrt(rgba.size() / 4.0)));
    if (side == 0 || side * side * 4 != rgba.size()) {
        error = "the window icon is not a square of 4-byte pixels";
        return nullptr;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        error = "cannot open the X display";
        return nullptr;
    }
    XSetErrorHandler(ignore_x_error);
    std::vector<unsigned long> icon = {side, side};
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        icon.push_back(static_cast<unsigned long>(rgba[i + 3]) << 24 |
                       static_cast<unsigned long>(rgba[i]) << 16 |
                       static_cast<unsigned long>(rgba[i + 1]) << 8 | rgba[i + 2]);
    return std::make_unique<X11IconKeeper>(d, pid, std::move(icon));
}

}  // namespace vemto
