#pragma once
// Another program on the X screen that copies one thing: it owns CLIPBOARD and serves `target`
// (and TARGETS) until it is destroyed, or owns it and never answers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

namespace zr::testing {

class X11ClipOwner {
  public:
    X11ClipOwner(const std::string& target, std::string data, bool answers = true)
        : data_(std::move(data)), answers_(answers) {
        d_ = XOpenDisplay(nullptr);
        if (!d_) return;
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        targets_ = XInternAtom(d_, "TARGETS", False);
        target_ = XInternAtom(d_, target.c_str(), False);
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
        owns_ = XGetSelectionOwner(d_, clipboard_) == w_;
        XSync(d_, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~X11ClipOwner() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (d_) XCloseDisplay(d_);
    }
    X11ClipOwner(const X11ClipOwner&) = delete;
    X11ClipOwner& operator=(const X11ClipOwner&) = delete;

    bool owns() const { return owns_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            poll(&p, 1, 50);
            while (XPending(d_) > 0) {
                XEvent ev;
                XNextEvent(d_, &ev);
                if (ev.type != SelectionRequest || !answers_) continue;
                auto& req = ev.xselectionrequest;
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.requestor = req.requestor;
                reply.selection = req.selection;
                reply.target = req.target;
                reply.time = req.time;
                reply.property = None;
                if (req.target == targets_) {
                    Atom list[] = {targets_, target_};
                    XChangeProperty(d_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(list), 2);
                    reply.property = req.property;
                } else if (req.target == target_) {
                    XChangeProperty(d_, req.requestor, req.property, target_, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(data_.data()),
                                    static_cast<int>(data_.size()));
                    reply.property = req.property;
                }
                XSendEvent(d_, req.requestor, False, NoEventMask,
                           reinterpret_cast<XEvent*>(&reply));
                XFlush(d_);
            }
        }
    }

    Display* d_ = nullptr;
    Window w_ = 0;
    Atom clipboard_ = 0, targets_ = 0, target_ = 0;
    std::string data_;
    bool answers_;
    bool owns_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zr::testing
