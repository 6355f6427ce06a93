// The X11 capturer on a private screen: a frame at start, none while the screen is still, and
// one showing the change once something is drawn; wide screens scaled to the tier's size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "platform/capture.hpp"
#include "support/own_xvfb.hpp"
#include "video/capture.hpp"
#include "video/display_registry.hpp"
#include "video/frame_convert.hpp"
// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zr::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The BGRA pixel at (x, y) of a frame.
uint32_t pixel_at(const CaptureFrame& f, size_t x, size_t y) {
    const size_t stride = f.pixels.size() / size_t(f.height);
    const uint8_t* p = f.pixels.data() + y * stride + x * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

TEST(X11Capture, DeliversFramesWhenTheScreenChanges) {
    testing::OwnXvfb xvfb("320x240x24");
    ASSERT_TRUE(xvfb.ok());
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    Display* d = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(d, nullptr);
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetForeground(d, gc, 0x000000);
    XFillRectangle(d, root, gc, 0, 0, 320, 240);
    XSync(d, False);

    auto capture = system_screen_capture();
    auto targets = capture->display_targets();
    ASSERT_TRUE(targets && !targets->empty());
    auto cap =
        capture->build({.target = targets->front(), .frame_rate = 30, .resolution_setting = 6});
    ASSERT_TRUE(cap) << cap.error().text();
    ASSERT_TRUE((*cap)->start());

    auto first = (*cap)->next_frame(Clock::now() + 2s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind, FrameWait::frame);
    EXPECT_EQ(pixel_at(first->frame, 100, 100), 0x000000u);

    // A still screen gives nothing new.
    auto still = (*cap)->next_frame(Clock::now() + 200ms);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->kind, FrameWait::timeout);

    // Desktops draw into windows, not into the root: changes there count too.
    Window win = XCreateSimpleWindow(d, root, 80, 80, 64, 64, 0, 0, 0x3366cc);
    const std::pair<std::function<void()>, uint32_t> changes[] = {
        {[&] { XMapWindow(d, win); }, 0x3366ccu},
        {[&] {
             XSetForeground(d, gc, 0xcc6633);
             XFillRectangle(d, win, gc, 0, 0, 64, 64);
         },
         0xcc6633u},
    };
    for (auto& [change, colour] : changes) {
        change();
        XSync(d, False);
        auto changed = (*cap)->next_frame(Clock::now() + 2s);
        ASSERT_TRUE(changed);
        ASSERT_EQ(changed->kind, FrameWait::frame);
        EXPECT_EQ(pixel_at(changed->frame, 100, 100), colour);
    }

    (*cap)->stop();
    XDestroyWindow(d, win);
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

TEST(X11Capture, OutputSizeFollowsTheResolutionSetting) {
    struct Case {
        uint32_t w, h;
        uint8_t setting;
        uint32_t out_w, out_h;
    } cases[] = {
        {2560, 1080, 2, 1920, 810},  {3440, 1440, 2, 1920, 802},  {5120, 1440, 2, 1920, 540},
        {1920, 1080, 2, 1920, 1080}, {1280, 1024, 2, 1280, 1024}, {2560, 1440, 1, 1280, 720},
        {3840, 2160, 3, 2560, 1440}, {3440, 1440, 6, 3440, 1440}, {1366, 768, 6, 1366, 768},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capture_output_size(c.w, c.h, c.setting), std::make_pair(c.out_w, c.out_h))
            << c.w << "x" << c.h << " setting " << int(c.setting);
}

// Screens wider than the "1080p" tier: the capture asks for at most 1920 pixels of width, the
// budget applies to that size, and the screen's own pixels are scaled once, straight to the
// final size, by the box filter.
TEST(X11Capture, WideScreensAreScaledOnceToTheTiersSize) {
    struct Case {
        const char* screen;
        size_t w, h;    // the screen
        size_t ow, oh;  // the frames streamed
    } cases[] = {
        {"2560x1080x24", 2560, 1080, 1920, 810},   // the width cap alone
        {"2560x1440x24", 2560, 1440, 1920, 1080},  // boxes of one and two pixels
        {"2560x1600x24", 2560, 1600, 1820, 1138},  // the width cap to 1920x1200, then the budget
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen);
        testing::OwnXvfb xvfb(c.screen);
        ASSERT_TRUE(xvfb.ok());
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        Display* d = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(d, nullptr);
        Window root = DefaultRootWindow(d);
        // Noise, so that every box boundary and every rounding shows in the result.
        XImage* noise = XGetImage(d, root, 0, 0, unsigned(c.w), unsigned(c.h), AllPlanes, ZPixmap);
        ASSERT_NE(noise, nullptr);
        uint32_t seed = 12345;
        for (size_t i = 0; i < size_t(noise->bytes_per_line) * c.h; ++i) {
            seed = seed * 1103515245u + 12345u;
            noise->data[i] = char(seed >> 24);
        }
        GC gc = XCreateGC(d, root, 0, nullptr);
        XPutImage(d, root, gc, noise, 0, 0, 0, 0, unsigned(c.w), unsigned(c.h));
        XFreeGC(d, gc);
        XDestroyImage(noise);
        XImage* shown = XGetImage(d, root, 0, 0, unsigned(c.w), unsigned(c.h), AllPlanes, ZPixmap);
        ASSERT_NE(shown, nullptr);
        const size_t stride = size_t(shown->bytes_per_line);
        std::vector<uint8_t> want_y(c.ow * c.oh), want_u(c.ow * c.oh / 4), want_v(c.ow * c.oh / 4);
        box_scale_bgra_to_i420(
            {reinterpret_cast<const uint8_t*>(shown->data), stride * c.h, stride, c.w, c.h},
            {want_y.data(), want_u.data(), want_v.data(), c.ow, c.oh});
        XDestroyImage(shown);
        XCloseDisplay(d);

        reset_display_registry_for_tests();
        CaptureArgs args;
        args.sizes = std::make_shared<SizeReports>();
        args.control = make_pipeline_control(2'073'600, false);
        args.tier_name = "1080p";
        args.stop = std::make_shared<std::atomic<bool>>(false);
        args.slot = std::make_shared<FrameSlot>();
        args.finished = std::make_shared<std::atomic<bool>>(false);
        args.pixel_budget = 2'073'600;
        args.capture_setting = 2;
        std::thread t(capture_thread, args);
        auto size = args.sizes->recv_for(10s);
        std::optional<CapturedFrame> frame;
        for (auto deadline = Clock::now() + 10s; !frame && Clock::now() < deadline;
             std::this_thread::sleep_for(10ms)) {
            std::lock_guard lk(args.slot->mu);
            frame = args.slot->frame;
        }
        args.stop->store(true);
        t.join();
        reset_display_registry_for_tests();
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, (std::pair<size_t, size_t>{c.ow, c.oh}));
        ASSERT_TRUE(frame);
        ASSERT_EQ(std::pair(frame->width, frame->height), std::pair(c.ow, c.oh));
        EXPECT_TRUE(frame->y == want_y);
        EXPECT_TRUE(frame->u == want_u);
        EXPECT_TRUE(frame->v == want_v);
    }
}

}  // namespace
}  // namespace zr::platform
