// The X11 capturer on a private screen: a frame at start, none while the screen is still, and
// one showing the change once something is drawn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <utility>

#include "platform/capture.hpp"
#include "video/own_xvfb.hpp"
// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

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

}  // namespace
}  // namespace zr::platform
