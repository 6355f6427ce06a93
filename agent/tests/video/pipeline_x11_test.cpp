// A pipeline capturing a private Xvfb screen with a known picture on it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "util/clock.hpp"
#include "video/display_registry.hpp"
#include "video/frame_convert.hpp"
#include "video/h264_decoder.hpp"
#include "video/video_pipeline.hpp"
// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/own_xvfb.hpp"

namespace zr {
namespace {

using namespace std::chrono_literals;

void draw_picture(Display* d) {
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    auto rect = [&](unsigned long rgb, int x, int y, unsigned w, unsigned h) {
        XSetForeground(d, gc, rgb);
        XFillRectangle(d, root, gc, x, y, w, h);
    };
    rect(0xff0000, 0, 0, 320, 240);
    rect(0x00c000, 320, 0, 320, 240);
    rect(0x2040ff, 0, 240, 320, 240);
    rect(0xffffff, 320, 240, 320, 240);
    for (int i = 0; i < 64; ++i) rect(0x010101ul * unsigned(i * 4), 64 + i * 8, 200, 8, 80);
    XFreeGC(d, gc);
    XSync(d, False);
}

I420Image screen_as_i420(Display* d) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, 640, 480, AllPlanes, ZPixmap);
    I420Image out{640, 480, std::vector<uint8_t>(640 * 480), std::vector<uint8_t>(320 * 240),
                  std::vector<uint8_t>(320 * 240)};
    size_t len = size_t(img->bytes_per_line) * 480;
    convert_bgra_to_i420(
        {reinterpret_cast<uint8_t*>(img->data), len, size_t(img->bytes_per_line), 640, 480},
        {out.y.data(), out.u.data(), out.v.data(), 640, 480});
    XDestroyImage(img);
    return out;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    double mse = se / double(a.size());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

EncodedFramePtr next_frame(FrameReceiver& rx, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = rx.recv_for(100ms);
        if (r && r->status == RecvStatus::value) return *r->value;
        if (r && r->status == RecvStatus::closed) return nullptr;
    }
    return nullptr;
}

TEST(VideoPipelineX11, StreamsTheScreenAndHonoursKeyframesAndViewers) {
    testing::OwnXvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    Display* d = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(d, nullptr);
    draw_picture(d);
    const I420Image want = screen_as_i420(d);

    // The clock's origin is its first use, so a capture in that first millisecond reads 0.
    const uint64_t before = process_clock_ms();
    auto p = start_video_pipeline(0);
    EXPECT_EQ(start_video_pipeline(0), p);
    auto rx = p->frames->subscribe();

    auto first = next_frame(rx, 10s);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->keyframe) << "the first frame after a subscription is an IDR";
    EXPECT_GE(first->capture_ms, before);
    EXPECT_LE(first->capture_ms, process_clock_ms());

    auto dec = H264Decoder::create();
    ASSERT_TRUE(dec);
    std::optional<I420Image> pic;
    auto keep = [&](const EncodedFramePtr& f) {
        auto r = dec->decode(*f->data);
        ASSERT_TRUE(r) << r.error().text();
        if (*r) pic = std::move(**r);
    };
    keep(first);
    for (int i = 0; i < 30; ++i) {
        auto f = next_frame(rx, 2s);
        ASSERT_NE(f, nullptr);
        keep(f);
    }
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic->width, 640u);
    ASSERT_EQ(pic->height, 480u);
    EXPECT_GE(psnr(pic->y, want.y), 35.0);
    EXPECT_GE(psnr(pic->u, want.u), 35.0);
    EXPECT_GE(psnr(pic->v, want.v), 35.0);

    // A keyframe request that the rate limit lets through at once (the viewer paints nothing
    // and no carried rate is known) yields an IDR within two frames; one more frame may already
    // be in the encoder when the request is made.
    auto frames_until_idr = [&](auto ask) {
        while (auto r = rx.try_recv()) {
        }
        ask();
        for (int i = 1; i <= 3; ++i) {
            auto f = next_frame(rx, 2s);
            if (!f) return 99;
            if (f->keyframe) return i;
        }
        return 99;
    };
    p->control->count_zero_paint();
    EXPECT_LE(frames_until_idr([&] { request_keyframe(*p); }), 3);
    EXPECT_LE(frames_until_idr([&] { request_join_keyframe(*p); }), 3);
    EXPECT_GT(p->control->capture().captured_frames.load(), 0u);
    EXPECT_TRUE(p->control->capture().capturing.load());

    // Without viewers the capture stops.
    rx = FrameReceiver{};
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline &&
           (p->control->capture().capturing.load() || live_capturers() != 0))
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(p->control->capture().capturing.load());
    EXPECT_EQ(live_capturers(), 0u);
    EXPECT_TRUE(last_capture_stop().has_value());
    XCloseDisplay(d);
}

}  // namespace
}  // namespace zr
