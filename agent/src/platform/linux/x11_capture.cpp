// Screen capture on X11: one XShm image of the monitor's rectangle per frame. Like the system
// capture it stands in for, it delivers a frame when the screen changed (X Damage), at most at
// the frame rate asked for; without the Damage extension it takes one at every frame interval.
// Its frames have the output size of the resolution setting (`capture_output_size`), on which
// the pipeline's budget rule applies; the system capture scales on the GPU, this one lends the
// unscaled image, and the pipeline scales it once, to the final size, while converting it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/capture.hpp"
#include "platform/linux/x11_connection.hpp"

namespace zr::platform {

namespace {

std::vector<CaptureTarget> list_targets(Display* dpy) {
    std::vector<CaptureTarget> out;
    Window root = DefaultRootWindow(dpy);
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, True, &n);
    for (int i = 0; i < n; ++i) {
        CaptureTarget t;
        t.id = uint64_t(i);
        char* name = mons[i].name ? XGetAtomName(dpy, mons[i].name) : nullptr;
        t.title = name ? name : fmt::format("monitor {}", i);
        if (name) XFree(name);
        t.monitor_handle = mons[i].name ? uint64_t(mons[i].name) : uint64_t(i + 1);
        t.x = mons[i].x;
        t.y = mons[i].y;
        t.width = uint32_t(std::max(mons[i].width, 0));
        t.height = uint32_t(std::max(mons[i].height, 0));
        out.push_back(std::move(t));
    }
    if (mons) XRRFreeMonitors(mons);
    if (out.empty()) {
        CaptureTarget t;
        t.title = "screen";
        t.monitor_handle = 1;
        t.width = uint32_t(DisplayWidth(dpy, DefaultScreen(dpy)));
        t.height = uint32_t(DisplayHeight(dpy, DefaultScreen(dpy)));
        out.push_back(std::move(t));
    }
    return out;
}

class X11Capturer final : public Capturer {
  public:
    explicit X11Capturer(CaptureOptions o) : opts_(std::move(o)) {}
    ~X11Capturer() override { stop(); }

    Result<void> start() override {
        dpy_ = open_x_display();
        if (!dpy_) return fail("cannot open the X display");
        const int screen = DefaultScreen(dpy_);
        root_ = RootWindow(dpy_, screen);
        w_ = opts_.target.width & ~1u;
        h_ = opts_.target.height & ~1u;
        if (w_ == 0 || h_ == 0) return fail("the display has no area");
        std::tie(out_w_, out_h_) = capture_output_size(w_, h_, opts_.resolution_setting);
        use_shm_ = XShmQueryExtension(dpy_);
        if (use_shm_) {
            img_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen),
                                   unsigned(DefaultDepth(dpy_, screen)), ZPixmap, nullptr, &shm_,
                                   w_, h_);
            if (img_ && img_->bits_per_pixel == 32) {
                shm_.shmid =
                    shmget(IPC_PRIVATE, size_t(img_->bytes_per_line) * h_, IPC_CREAT | 0600);
                if (shm_.shmid >= 0) {
                    shm_.shmaddr = img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
                    shm_.readOnly = False;
                    // Marked for removal now, so it goes away with the process whatever happens.
                    if (shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy_, &shm_)) {
                        XSync(dpy_, False);
                        shmctl(shm_.shmid, IPC_RMID, nullptr);
                        attached_ = true;
                    }
                }
            }
            if (!attached_) release_shm();
        }
        interval_ = std::chrono::microseconds(1'000'000 / std::max<uint32_t>(opts_.frame_rate, 1));
        next_due_ = std::chrono::steady_clock::now();
        int error_base = 0;
        if (XDamageQueryExtension(dpy_, &damage_event_, &error_base)) {
            damage_ = XDamageCreate(dpy_, root_, XDamageReportNonEmpty);
            XSync(dpy_, False);
        }
        changed_ = true;  // the first frame goes out at once
        return {};
    }

    std::pair<uint32_t, uint32_t> output_size() override { return {out_w_, out_h_}; }

    Result<FrameResult> next_frame(std::chrono::steady_clock::time_point deadline) override {
        if (!dpy_) return fail("capture is not running");
        if (damage_) return next_changed_frame(deadline);
        if (next_due_ > deadline) {
            std::this_thread::sleep_until(deadline);
            return FrameResult{FrameWait::timeout, {}};
        }
        std::this_thread::sleep_until(next_due_);
        auto now = std::chrono::steady_clock::now();
        next_due_ += interval_;
        if (next_due_ < now) next_due_ = now + interval_;  // late: do not burst to catch up
        return grab();
    }

    uint64_t take_replaced_count() override { return 0; }

    void stop() override {
        if (!dpy_) return;
        if (damage_) XDamageDestroy(dpy_, damage_);
        damage_ = 0;
        release_shm();
        if (plain_) XDestroyImage(plain_);
        plain_ = nullptr;
        XCloseDisplay(dpy_);
        dpy_ = nullptr;
    }

  private:
    // Waits for a change of the screen and takes it at the next tick of the frame clock. The
    // clock keeps its beat while the screen keeps changing (restarting from the last frame lost
    // the wake-up's lateness at every frame, and the stream its full rate), and starts again
    // from now after a pause.
    Result<FrameResult> next_changed_frame(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            take_damage();
            auto now = std::chrono::steady_clock::now();
            if (changed_ && now >= next_due_) {
                changed_ = false;
                next_due_ += interval_;
                if (next_due_ < now) next_due_ = now + interval_;
                return grab();
            }
            auto wake = changed_ ? std::min(next_due_, deadline) : deadline;
            if (now >= deadline) return FrameResult{FrameWait::timeout, {}};
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
            if (poll(&pfd, 1, int(std::max<int64_t>(ms, 0))) < 0 && errno != EINTR)
                return fail("the display is gone");
        }
    }

    // Reads the pending Damage events and re-arms the report for the next change.
    void take_damage() {
        bool any = false;
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == damage_event_ + XDamageNotify) any = true;
        }
        if (any) {
            XDamageSubtract(dpy_, damage_, None, None);
            XFlush(dpy_);
            changed_ = true;
        }
    }

    Result<FrameResult> grab() {
        const int x = opts_.target.x, y = opts_.target.y;
        if (attached_) {
            if (!XShmGetImage(dpy_, root_, img_, x, y, AllPlanes))
                return fail("the display is gone");
            return sized(reinterpret_cast<const uint8_t*>(img_->data),
                         size_t(img_->bytes_per_line));
        }
        if (plain_) XDestroyImage(plain_);
        plain_ = XGetImage(dpy_, root_, x, y, w_, h_, AllPlanes, ZPixmap);
        if (!plain_) return fail("the display is gone");
        if (plain_->bits_per_pixel != 32)
            return FrameResult{FrameWait::frame, {int32_t(w_), int32_t(h_), false, {}}};
        return sized(reinterpret_cast<const uint8_t*>(plain_->data),
                     size_t(plain_->bytes_per_line));
    }

    // The grabbed image as a frame of the output size, lent unscaled.
    FrameResult sized(const uint8_t* data, size_t stride) {
        CaptureFrame f{int32_t(out_w_), int32_t(out_h_), true, {data, stride * h_}};
        f.source_width = int32_t(w_), f.source_height = int32_t(h_);
        return FrameResult{FrameWait::frame, f};
    }

    void release_shm() {
        if (attached_) {
            XShmDetach(dpy_, &shm_);
            XSync(dpy_, False);
            attached_ = false;
        }
        if (img_) {
            img_->data = nullptr;
            XDestroyImage(img_);
            img_ = nullptr;
        }
        if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
        if (shm_.shmid >= 0) shmctl(shm_.shmid, IPC_RMID, nullptr);
        shm_ = {};
        shm_.shmid = -1;
    }

    CaptureOptions opts_;
    Display* dpy_ = nullptr;
    Window root_ = 0;
    XImage* img_ = nullptr;
    XImage* plain_ = nullptr;
    XShmSegmentInfo shm_{0, -1, nullptr, False};
    bool use_shm_ = false;
    bool attached_ = false;
    uint32_t w_ = 0, h_ = 0;          // the monitor's rectangle, rounded down to even
    uint32_t out_w_ = 0, out_h_ = 0;  // the frames' size at the output setting
    std::chrono::microseconds interval_{33'333};
    std::chrono::steady_clock::time_point next_due_;
    Damage damage_ = 0;  // 0: no Damage extension, frames at every interval
    int damage_event_ = 0;
    bool changed_ = false;
};

class X11ScreenCapture final : public ScreenCapture {
  public:
    bool supported() override {
        Display* d = open_x_display();
        if (!d) return false;
        XCloseDisplay(d);
        return true;
    }

    Result<std::vector<CaptureTarget>> display_targets() override {
        Display* d = open_x_display();
        if (!d) return fail("cannot open the X display");
        auto out = list_targets(d);
        XCloseDisplay(d);
        return out;
    }

    Result<std::unique_ptr<Capturer>> build(const CaptureOptions& o) override {
        if (o.target.width < 2 || o.target.height < 2) return fail("the display has no area");
        return std::unique_ptr<Capturer>(std::make_unique<X11Capturer>(o));
    }
};

std::mutex override_mu;
std::shared_ptr<ScreenCapture> override_capture;

}  // namespace

std::shared_ptr<ScreenCapture> system_screen_capture() {
    {
        std::lock_guard lk(override_mu);
        if (override_capture) return override_capture;
    }
    static auto sys = std::make_shared<X11ScreenCapture>();
    return sys;
}

void set_screen_capture_for_tests(std::shared_ptr<ScreenCapture> capture) {
    std::lock_guard lk(override_mu);
    override_capture = std::move(capture);
}

std::pair<uint32_t, uint32_t> capture_output_size(uint32_t dw, uint32_t dh, uint8_t setting) {
    static constexpr uint32_t WIDTHS[] = {640, 1280, 1920, 2560, 3840, 7680};
    uint32_t w = dw, h = dh;
    if (setting < 6 && dw != 0 && dh != 0) {
        float aspect = float(dw) / float(dh);
        w = std::min(dw, WIDTHS[setting]);
        h = std::min(dh, uint32_t(std::floor(float(WIDTHS[setting]) / aspect)));
    }
    return {w & ~1u, h & ~1u};
}

}  // namespace zr::platform
