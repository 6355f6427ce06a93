// Per-frame cost of the capture path on synthetic desktop content, as ratios against libyuv
// and bare OpenH264 measured in the same run: first from pictures in memory, then from the
// screen of a private X server (the capture's own image grab included) at 1080p, 1440p and
// 2160p, and the frames per second a session holds on each of those screens.
#include "video/video_pipeline.hpp"

#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.hpp"
#include "support/own_xvfb.hpp"
#include "video/capture.hpp"
#include "video/convert_kernels.hpp"
#include "video/encoder.hpp"
#include "video/frame_convert.hpp"
#include "video/pipeline_control.hpp"
// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace zr;
using Clock = std::chrono::steady_clock;

namespace {

// Frames per scenario; enough for steady encoder timing.
constexpr int FRAMES = 90;

struct Frame {
    std::vector<uint8_t> px;
};

// A page of "text": dark glyph blocks on white, lines 18 px apart.
void draw_glyph(std::vector<uint8_t>& px, size_t w, size_t x, size_t y, uint32_t seed) {
    for (size_t r = 0; r < 12; ++r)
        for (size_t c = 0; c < 7; ++c)
            if ((seed >> ((r * 7 + c) % 29)) & 1) {
                uint8_t* p = &px[((y + r) * w + x + c) * 4];
                p[0] = 40, p[1] = 30, p[2] = 30;
            }
}

// Text lines are this many pixels apart; a scrolling frame moves the page this many rows.
constexpr size_t LINE_H = 18, SCROLL_ROWS = 6;

// What both ways of drawing show: a tall page of text to scroll through, and a page being typed
// on, its keystrokes drawn from `rng`.
struct Content {
    size_t w = 0, h = 0, page_h = 0;
    std::vector<uint8_t> page;   // w x page_h
    std::vector<uint8_t> typed;  // w x h, before the first keystroke
    std::mt19937 rng{42};
};

Content make_content(size_t w, size_t h) {
    Content c;
    c.w = w, c.h = h;
    const size_t page_lines = h / LINE_H + 40;
    c.page_h = page_lines * LINE_H;
    c.page.assign(w * c.page_h * 4, 255);
    for (size_t l = 0; l < page_lines; ++l) {
        size_t len = c.rng() % (w / 9);
        for (size_t i = 0; i < len; ++i)
            draw_glyph(c.page, w, 20 + i * 9, l * LINE_H + 3, uint32_t(c.rng()));
    }
    c.typed.assign(w * h * 4, 255);
    for (size_t i = 0; i < h * w / 3; ++i) c.typed[i * 4 + 2] = 250;  // a tinted toolbar area
    return c;
}

// Two keystrokes a frame along the lines of the left half; put(x, y, seed) draws a glyph.
struct Typist {
    size_t w, h, cx = 20, cy = 40;
    void frame(std::mt19937& rng, const std::function<void(size_t, size_t, uint32_t)>& put) {
        for (int k = 0; k < 2; ++k) {
            put(cx, cy, uint32_t(rng()));
            cx += 9;
            if (cx + 9 > w / 2) cx = 20, cy += LINE_H;
            if (cy + LINE_H > h) cy = 40;
        }
    }
};

std::vector<Frame> scenario(size_t w, size_t h, bool scrolling) {
    Content c = make_content(w, h);
    std::vector<Frame> out;
    Typist typist{w, h};
    for (int f = 0; f < FRAMES; ++f) {
        Frame fr;
        if (scrolling) {
            size_t off = size_t(f) * SCROLL_ROWS * w * 4;
            fr.px.assign(c.page.begin() + ptrdiff_t(off),
                         c.page.begin() + ptrdiff_t(off + w * h * 4));
        } else {
            typist.frame(c.rng, [&](size_t x, size_t y, uint32_t seed) {
                draw_glyph(c.typed, w, x, y, seed);
            });
            fr.px = c.typed;
        }
        out.push_back(std::move(fr));
    }
    return out;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Per-frame cost of one step: a pass over every frame (each source cold in cache, as a frame
// fresh from capture is), after one untimed frame for first touches and clock ramp-up; the
// median of a few passes, as the machine may be shared.
template <typename Step>
double median_pass_ms(const std::vector<Frame>& frames, Step step) {
    constexpr int PASSES = 3;  // odd, for a middle value
    step(frames[0]);
    std::vector<double> t;
    for (int p = 0; p < PASSES; ++p) {
        auto t0 = Clock::now();
        for (const auto& f : frames) step(f);
        t.push_back(ms_since(t0) / double(frames.size()));
    }
    std::sort(t.begin(), t.end());
    return t[PASSES / 2];
}

struct Planes {
    std::vector<uint8_t> y, u, v;
    size_t w, h;
    Planes(size_t w_, size_t h_) : y(w_ * h_), u(w_ * h_ / 4), v(w_ * h_ / 4), w(w_), h(h_) {}
    I420Planes view() { return {y.data(), u.data(), v.data(), w, h}; }
};

// The video thread's step: encodes the frame in the slot under the slot's lock. The bytes it put
// out (none for a skipped frame or an error).
size_t encode_slot(VideoEncoder& e, FrameSlot& slot) {
    std::lock_guard lk(slot.mu);
    auto b = encode_video_frame(e, slot.frame->y, slot.frame->u, slot.frame->v);
    slot.encoded = true;
    return b ? b->size() : 0;
}

// Passes over the frames for the capture->encoded figures; each frame keeps its fastest pass.
constexpr int ENCODE_PASSES = 5;

// Per-frame times of one step, the minimum over passes.
struct Times {
    std::vector<double> best;
    void add(size_t i, double ms) {
        if (best.size() <= i) best.resize(i + 1, 1e300);
        best[i] = std::min(best[i], ms);
    }
    double mean() const {
        double s = 0;
        for (double t : best) s += t;
        return best.empty() ? 0 : s / double(best.size());
    }
};

// One pass on the pipeline's two threads: the capture thread converts the next frame while the
// video thread encodes the one in the slot. The capture side publishes a frame only once the one
// before went through the encoder, so every frame is encoded exactly once. A frame's time is the
// video thread's, from the end of the encode before to the end of its own. Returns the bytes
// encoded. produce(i, converter, slot) makes frame i on the capture thread.
using Produce = std::function<CapturedFrame(size_t, FrameConverter&, FrameSlot&)>;
std::optional<size_t> threaded_pass(size_t n, const Produce& produce, size_t dw, size_t dh,
                                    PipelineControl& control, Times& out, Times& waits) {
    auto encoder = open_video_encoder(dw, dh, 2'500'000, 30);
    if (!encoder) return std::nullopt;
    FrameSlot slot;
    std::mutex hm;
    std::condition_variable hc;
    size_t published = 0, encoded = 0, bytes = 0;
    std::thread capture([&] {
        FrameConverter conv;
        conv.set_size(dw, dh);
        for (size_t i = 0; i < n; ++i) {
            CapturedFrame next = produce(i, conv, slot);
            {
                std::unique_lock lk(hm);
                hc.wait(lk, [&] { return encoded >= i; });
            }
            conv.spare = publish_captured_frame(slot, control, std::move(next));
            {
                std::lock_guard lk(hm);
                published = i + 1;
            }
            hc.notify_all();
        }
    });
    auto last = Clock::now();
    for (size_t i = 0; i < n; ++i) {
        {
            std::unique_lock lk(hm);
            hc.wait(lk, [&] { return published > i; });
        }
        waits.add(i, ms_since(last));
        bytes += encode_slot(*encoder, slot);
        {
            std::lock_guard lk(hm);
            encoded = i + 1;
        }
        hc.notify_all();
        const auto now = Clock::now();
        out.add(i, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    }
    capture.join();
    return bytes;
}

void run(const char* label, size_t w, size_t h, bool scrolling) {
    const auto frames = scenario(w, h, scrolling);
    const auto [dw, dh] =
        budget_size(w, h, TIERS[1].max_pixels);  // the software encoder's 1080p cap
    const bool scaled = dw != w || dh != h;
    auto src = [&](const Frame& f) { return BgraSource{f.px.data(), f.px.size(), w * 4, w, h}; };

    // Conversion, one to one. Each side makes its own pass over all frames, so both read
    // sources that are not in cache, as frames fresh from capture are.
    Planes ours(w, h), ref(w, h);
    auto our_conversion = [&](const Frame& f) { convert_bgra_to_i420(src(f), ours.view()); };
    auto libyuv_conversion = [&](const Frame& f) {
        libyuv::ARGBToI420(f.px.data(), int(w * 4), ref.y.data(), int(w), ref.u.data(), int(w / 2),
                           ref.v.data(), int(w / 2), int(w), int(h));
    };
    const double t_conv = median_pass_ms(frames, our_conversion);
    const double t_yuv = median_pass_ms(frames, libyuv_conversion);
    std::printf("%s %zux%zu conversion: ours %.3f ms, libyuv ARGBToI420 %.3f ms, ratio %.2f\n",
                label, w, h, t_conv, t_yuv, t_conv / t_yuv);

    // Box scaling to the 1080p budget (or to 720p when the frame already fits 1080p).
    const auto [sw, sh] = scaled ? std::pair{dw, dh} : budget_size(w, h, TIERS[0].max_pixels);
    Planes sc(sw, sh), scref(sw, sh);
    std::vector<uint8_t> argb(sw * sh * 4);
    const double t_box =
        median_pass_ms(frames, [&](const Frame& f) { box_scale_bgra_to_i420(src(f), sc.view()); });
    const double t_scale = median_pass_ms(frames, [&](const Frame& f) {
        libyuv::ARGBScale(f.px.data(), int(w * 4), int(w), int(h), argb.data(), int(sw * 4),
                          int(sw), int(sh), libyuv::kFilterBox);
    });
    const double t_scale_conv = median_pass_ms(frames, [&](const Frame& f) {
        libyuv::ARGBScale(f.px.data(), int(w * 4), int(w), int(h), argb.data(), int(sw * 4),
                          int(sw), int(sh), libyuv::kFilterBox);
        libyuv::ARGBToI420(argb.data(), int(sw * 4), scref.y.data(), int(sw), scref.u.data(),
                           int(sw / 2), scref.v.data(), int(sw / 2), int(sw), int(sh));
    });
    std::printf(
        "%s %zux%zu -> %zux%zu box scale+convert: ours %.3f ms, libyuv ARGBScale(box) %.3f ms "
        "(ratio %.2f), ARGBScale(box)+ARGBToI420 %.3f ms (ratio %.2f)\n",
        label, w, h, sw, sh, t_box, t_scale, t_box / t_scale, t_scale_conv, t_box / t_scale_conv);

    // Capture -> encoded frame as the pipeline does it against encoding the same converted
    // frames. Every encoder is fresh at the start of a pass and sees the same pictures, so frame
    // i costs the same work in every pass; the figures are the per-frame minimum over the passes,
    // which leaves out what other programs on a shared machine took.
    std::vector<Planes> pre;
    for (const auto& f : frames) {
        Planes p(dw, dh);
        if (scaled)
            box_scale_bgra_to_i420(src(f), p.view());
        else
            convert_bgra_to_i420(src(f), p.view());
        pre.push_back(std::move(p));
    }
    auto control = make_pipeline_control(TIERS[1].max_pixels, false);
    Times bare, pipe, convert, publish, enc, yuv_pipe, threaded, waited;
    size_t bytes_bare = 0, bytes_pipe = 0, bytes_threaded = 0;
    for (int pass = 0; pass < ENCODE_PASSES; ++pass) {
        auto e_bare = open_video_encoder(dw, dh, 2'500'000, 30);
        auto e_pipe = open_video_encoder(dw, dh, 2'500'000, 30);
        auto e_yuv = open_video_encoder(dw, dh, 2'500'000, 30);
        if (!e_bare || !e_pipe || !e_yuv) {
            std::printf("encoder open failed\n");
            return;
        }
        FrameSlot slot, lslot;
        FrameConverter conv;
        conv.set_size(dw, dh);
        std::optional<CapturedFrame> lspare;
        bytes_bare = bytes_pipe = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            auto t0 = Clock::now();
            auto a = encode_video_frame(*e_bare, pre[i].y, pre[i].u, pre[i].v);
            bare.add(i, ms_since(t0));
            if (a) bytes_bare += a->size();

            t0 = Clock::now();
            CapturedFrame next = convert_captured(conv, slot, src(frames[i]), !scaled, 0);
            const auto t1 = Clock::now();
            conv.spare = publish_captured_frame(slot, *control, std::move(next));
            const auto t2 = Clock::now();
            bytes_pipe += encode_slot(*e_pipe, slot);
            pipe.add(i, ms_since(t0));
            convert.add(i, std::chrono::duration<double, std::milli>(t1 - t0).count());
            publish.add(i, std::chrono::duration<double, std::milli>(t2 - t1).count());
            enc.add(i, ms_since(t2));

            // The same step with libyuv converting: how much of the frame's cost is just reading
            // the captured picture.
            t0 = Clock::now();
            const auto& px = frames[i].px;
            CapturedFrame lf = lspare ? std::move(*lspare) : CapturedFrame{{}, {}, {}, dw, dh, 0};
            lf.y.resize(dw * dh), lf.u.resize(dw * dh / 4), lf.v.resize(dw * dh / 4);
            if (scaled) {
                libyuv::ARGBScale(px.data(), int(w * 4), int(w), int(h), argb.data(), int(sw * 4),
                                  int(sw), int(sh), libyuv::kFilterBox);
                libyuv::ARGBToI420(argb.data(), int(sw * 4), lf.y.data(), int(dw), lf.u.data(),
                                   int(dw / 2), lf.v.data(), int(dw / 2), int(dw), int(dh));
            } else {
                libyuv::ARGBToI420(px.data(), int(w * 4), lf.y.data(), int(dw), lf.u.data(),
                                   int(dw / 2), lf.v.data(), int(dw / 2), int(dw), int(dh));
            }
            lspare = publish_captured_frame(lslot, *control, std::move(lf));
            encode_slot(*e_yuv, lslot);
            yuv_pipe.add(i, ms_since(t0));
        }
        auto produce = [&](size_t i, FrameConverter& c, FrameSlot& s) {
            return convert_captured(c, s, src(frames[i]), !scaled, 0);
        };
        if (auto b = threaded_pass(frames.size(), produce, dw, dh, *control, threaded, waited))
            bytes_threaded = *b;
    }
    const double t_bare = bare.mean();
    std::printf(
        "%s %zux%zu capture->encoded frame (%s to %zux%zu), one thread: pipeline %.3f ms "
        "(convert %.3f, publish %.3f, encode %.3f), bare OpenH264 %.3f ms, ratio %.3f (bytes %zu "
        "vs %zu); with libyuv converting %.3f ms, ratio %.3f\n",
        label, w, h, scaled ? "scale" : "convert", dw, dh, pipe.mean(), convert.mean(),
        publish.mean(), enc.mean(), t_bare, pipe.mean() / t_bare, bytes_pipe, bytes_bare,
        yuv_pipe.mean(), yuv_pipe.mean() / t_bare);
    std::printf(
        "%s %zux%zu capture->encoded frame (%s to %zux%zu), capture and video threads: "
        "pipeline %.3f ms (waiting for the frame %.3f), bare OpenH264 %.3f ms, ratio %.3f (bytes "
        "%zu "
        "vs %zu)\n",
        label, w, h, scaled ? "scale" : "convert", dw, dh, threaded.mean(), waited.mean(), t_bare,
        threaded.mean() / t_bare, bytes_threaded, bytes_bare);
}

// ---- From the X server's image ----

using namespace std::chrono_literals;

// The tier a software-encoded session streams at, whatever the screen.
const TierRow& SESSION_TIER = TIERS[1];
// A screen that takes longer than this to show a change has stopped the bench.
constexpr auto GRAB_LIMIT = 2s;
// The session figure: pictures settle first, then frames are counted.
constexpr auto SESSION_SETTLE = 3s;
constexpr auto SESSION_MEASURE = 6s;
// The session's screen changes a little faster than the stream's frame rate, by one frame of
// the scenario each time.
constexpr auto DRAW_PERIOD = 33ms;

// A private X server's screen, drawn on by a client of its own the way applications draw:
// scrolling copies from a tall page kept in the server, typing fills in a few glyphs. Every
// change has reached the screen when draw returns.
class Desk {
  public:
    Desk(const std::string& display, size_t w, size_t h)
        : content_(make_content(w, h)), dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_) return;
        root_ = DefaultRootWindow(dpy_);
        gc_ = XCreateGC(dpy_, root_, 0, nullptr);
        page_ = XCreatePixmap(dpy_, root_, unsigned(w), unsigned(content_.page_h),
                              unsigned(DefaultDepth(dpy_, DefaultScreen(dpy_))));
        put(page_, content_.page, content_.page_h);
    }
    ~Desk() {
        if (!dpy_) return;
        XFreePixmap(dpy_, page_);
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    // Puts the scenario's first picture up; the keystrokes start over.
    void start(bool scrolling) {
        scrolling_ = scrolling;
        typist_ = Typist{content_.w, content_.h};
        rng_ = content_.rng;
        if (scrolling)
            draw(0);
        else
            put(root_, content_.typed, content_.h);
        XSync(dpy_, False);
    }

    void draw(size_t f) {
        if (scrolling_) {
            // Down the page and back up, never jumping.
            const size_t step = f % (2 * size_t(FRAMES));
            const int y =
                int((step < size_t(FRAMES) ? step : 2 * size_t(FRAMES) - step) * SCROLL_ROWS);
            XCopyArea(dpy_, page_, root_, gc_, 0, y, unsigned(content_.w), unsigned(content_.h), 0,
                      0);
        } else {
            typist_.frame(rng_, [&](size_t x, size_t y, uint32_t seed) { glyph(x, y, seed); });
        }
        XSync(dpy_, False);
    }

  private:
    void put(Drawable to, std::vector<uint8_t>& px, size_t rows) {
        XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0,
                                   reinterpret_cast<char*>(px.data()), unsigned(content_.w),
                                   unsigned(rows), 32, int(content_.w * 4));
        XPutImage(dpy_, to, gc_, img, 0, 0, 0, 0, unsigned(content_.w), unsigned(rows));
        img->data = nullptr;  // the vector's
        XDestroyImage(img);
    }

    // The glyph of draw_glyph, in the same colour.
    void glyph(size_t x, size_t y, uint32_t seed) {
        XRectangle dots[84];
        int n = 0;
        for (size_t r = 0; r < 12; ++r)
            for (size_t c = 0; c < 7; ++c)
                if ((seed >> ((r * 7 + c) % 29)) & 1)
                    dots[n++] = {short(x + c), short(y + r), 1, 1};
        XSetForeground(dpy_, gc_, 0x1e1e28);
        XFillRectangles(dpy_, root_, gc_, dots, n);
    }

    Content content_;
    Display* dpy_ = nullptr;
    Window root_ = 0;
    GC gc_ = nullptr;
    Pixmap page_ = 0;
    bool scrolling_ = true;
    Typist typist_{0, 0};
    std::mt19937 rng_;
};

// The machine's capture of the server's first display, at the session tier's setting. Its frame
// rate is set high so that only the screen's changes pace it.
std::unique_ptr<platform::Capturer> screen_capturer() {
    auto lib = platform::system_screen_capture();
    auto targets = lib->display_targets();
    if (!targets || targets->empty()) return nullptr;
    auto cap = lib->build({targets->front(), 1000, SESSION_TIER.capture_setting});
    if (!cap || !(*cap)->start()) return nullptr;
    return std::move(*cap);
}

// The next changed picture, as the capture thread waits for it.
std::optional<platform::CaptureFrame> grab(platform::Capturer& cap) {
    const auto deadline = Clock::now() + GRAB_LIMIT;
    while (Clock::now() < deadline) {
        auto got = cap.next_frame(deadline);
        if (!got) return std::nullopt;
        if (got->kind == platform::FrameWait::frame) return got->frame;
        if (got->kind == platform::FrameWait::closed) return std::nullopt;
    }
    return std::nullopt;
}

// X image -> encoded frame on one screen: one thread doing it all, and the pipeline's capture and
// video threads (with the screen drawn on by a third, as by another program), against encoding
// the very pictures the pipeline produced.
bool run_screen(const char* label, Desk& desk, platform::Capturer& cap, size_t w, size_t h,
                bool scrolling) {
    const auto [cw, ch] = cap.output_size();
    const uint64_t budget = SESSION_TIER.max_pixels;
    const auto [dw, dh] = budget_size(cw & ~1u, ch & ~1u, budget);
    const size_t n = FRAMES;
    auto control = make_pipeline_control(budget, false);
    std::vector<CapturedFrame> pre;
    Times bare, one, grabbed, converted, encoded, threaded, waited, drawing;
    size_t bytes_bare = 0, bytes_one = 0, bytes_threaded = 0, skipped = 0;
    for (int pass = 0; pass < ENCODE_PASSES; ++pass) {
        auto e_bare = open_video_encoder(dw, dh, 2'500'000, 30);
        auto e_one = open_video_encoder(dw, dh, 2'500'000, 30);
        if (!e_bare || !e_one) return false;
        desk.start(scrolling);
        if (!grab(cap)) return false;  // the start picture
        FrameSlot slot;
        FrameConverter conv;
        bytes_bare = bytes_one = 0;
        for (size_t i = 0; i < n; ++i) {
            desk.draw(i);
            const auto t0 = Clock::now();
            auto f = grab(cap);
            if (!f) return false;
            const auto t1 = Clock::now();
            CapturedFrame next = convert_lent_frame(conv, slot, *f, budget, 0);
            conv.spare = publish_captured_frame(slot, *control, std::move(next));
            const auto t2 = Clock::now();
            bytes_one += encode_slot(*e_one, slot);
            const auto t3 = Clock::now();
            if (pass == 0) pre.push_back(*slot.frame);
            one.add(i, std::chrono::duration<double, std::milli>(t3 - t0).count());
            grabbed.add(i, std::chrono::duration<double, std::milli>(t1 - t0).count());
            converted.add(i, std::chrono::duration<double, std::milli>(t2 - t1).count());
            encoded.add(i, std::chrono::duration<double, std::milli>(t3 - t2).count());

            const auto t4 = Clock::now();
            auto a = encode_video_frame(*e_bare, pre[i].y, pre[i].u, pre[i].v);
            bare.add(i, ms_since(t4));
            if (a) bytes_bare += a->size();
            // Frames the rate control skips cost the encoder little and the capture as much.
            if (pass == 0 && a && a->empty()) ++skipped;
        }

        // Two threads: the drawer puts frame i up once frame i - 1 was grabbed, while the capture
        // thread converts it.
        desk.start(scrolling);
        if (!grab(cap)) return false;
        std::mutex dm;
        std::condition_variable dc;
        size_t drawn = 0, taken = 0;
        bool lost = false;
        std::thread drawer([&] {
            for (size_t i = 0; i < n; ++i) {
                {
                    std::unique_lock lk(dm);
                    dc.wait(lk, [&] { return taken >= i || lost; });
                    if (lost) return;
                }
                const auto t = Clock::now();
                desk.draw(i);
                drawing.add(i, ms_since(t));
                {
                    std::lock_guard lk(dm);
                    drawn = i + 1;
                }
                dc.notify_all();
            }
        });
        // A grab that fails leaves its frame empty; the pass is then reported as failed.
        auto produce = [&](size_t i, FrameConverter& c, FrameSlot& s) {
            {
                std::unique_lock lk(dm);
                dc.wait(lk, [&] { return drawn > i; });
            }
            auto f = grab(cap);
            {
                std::lock_guard lk(dm);
                taken = i + 1;
                lost = lost || !f;
            }
            dc.notify_all();
            if (!f) return CapturedFrame{};
            return convert_lent_frame(c, s, *f, budget, 0);
        };
        auto b = threaded_pass(n, produce, dw, dh, *control, threaded, waited);
        drawer.join();
        if (!b || lost) return false;
        bytes_threaded = *b;
    }
    const double t_bare = bare.mean();
    std::printf(
        "%s %zux%zu X image->encoded frame (%s to %zux%zu), one thread: %.3f ms (grab %.3f, "
        "convert+publish %.3f, encode %.3f), bare OpenH264 %.3f ms (%zu of %zu frames skipped), "
        "ratio %.3f (bytes %zu vs %zu)\n",
        label, w, h, dw != w || dh != h ? "scale" : "convert", dw, dh, one.mean(), grabbed.mean(),
        converted.mean(), encoded.mean(), t_bare, skipped, n, one.mean() / t_bare, bytes_one,
        bytes_bare);
    std::printf(
        "%s %zux%zu X image->encoded frame (%s to %zux%zu), capture and video threads: %.3f ms "
        "(waiting for the frame %.3f; the other client's drawing took %.3f), bare OpenH264 %.3f "
        "ms, ratio %.3f (bytes %zu vs %zu)\n",
        label, w, h, dw != w || dh != h ? "scale" : "convert", dw, dh, threaded.mean(),
        waited.mean(), drawing.mean(), t_bare, threaded.mean() / t_bare, bytes_threaded,
        bytes_bare);
    return true;
}

std::string geometry(size_t w, size_t h) {
    return std::to_string(w) + "x" + std::to_string(h) + "x24";
}

void run_x(size_t w, size_t h) {
    testing::OwnXvfb xvfb(geometry(w, h).c_str());
    if (!xvfb.ok()) {
        std::printf("%zux%zu: Xvfb did not start\n", w, h);
        return;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    Desk desk(xvfb.display(), w, h);
    auto cap = desk.ok() ? screen_capturer() : nullptr;
    if (!cap) {
        std::printf("%zux%zu: the screen cannot be captured\n", w, h);
        return;
    }
    for (bool scrolling : {true, false})
        if (!run_screen(scrolling ? "scrolling" : "typing", desk, *cap, w, h, scrolling))
            std::printf("%zux%zu: a change never reached the capture\n", w, h);
    cap->stop();
}

// A session on a screen that changes without pause: the pipeline as the agent runs it, its
// broadcast watched by one receiver. Run in a process of its own, as pipelines live as long as
// their process.
int run_session(size_t w, size_t h, bool scrolling) {
    testing::OwnXvfb xvfb(geometry(w, h).c_str());
    if (!xvfb.ok()) return 1;
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    Desk desk(xvfb.display(), w, h);
    if (!desk.ok()) return 1;
    desk.start(scrolling);
    auto pipeline = start_video_pipeline(0);
    std::optional<FrameReceiver> rx = pipeline->frames->subscribe();
    std::atomic<bool> stop{false};
    std::thread drawer([&] {
        auto next = Clock::now();
        for (size_t f = 0; !stop.load(); ++f) {
            desk.draw(f);
            next += DRAW_PERIOD;
            std::this_thread::sleep_until(next);
        }
    });
    auto count_until = [&](Clock::time_point end) {
        size_t got = 0;
        while (Clock::now() < end)
            if (auto r = rx->recv_for(100ms); r && r->status == RecvStatus::value) ++got;
        return got;
    };
    count_until(Clock::now() + SESSION_SETTLE);
    auto& stats = pipeline->control->capture();
    const uint64_t c0 = stats.captured_frames.load(), d0 = stats.dropped_frames.load();
    const auto t0 = Clock::now();
    const size_t out = count_until(t0 + SESSION_MEASURE);
    const double secs = ms_since(t0) / 1000;
    const double captured = double(stats.captured_frames.load() - c0) / secs;
    const double replaced = double(stats.dropped_frames.load() - d0) / secs;
    stop = true;
    drawer.join();
    // Without a viewer the pipeline stops its capture, which must let go of the screen before
    // the server goes.
    rx.reset();
    for (auto until = Clock::now() + SESSION_SETTLE;
         stats.capturing.load() && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    const auto [cw, ch] =
        platform::capture_output_size(uint32_t(w), uint32_t(h), SESSION_TIER.capture_setting);
    const auto [dw, dh] = budget_size(cw, ch, SESSION_TIER.max_pixels);
    std::printf(
        "%s session %zux%zu at the %s tier (%llux%llu stream): %.1f new pictures a second reached "
        "the encoder (goal 30; captured %.1f/s, %.1f/s replaced before the encoder took them), "
        "the encoder put out %.1f frames a second at %u kbps\n",
        scrolling ? "scrolling" : "typing", w, h, std::string(SESSION_TIER.name).c_str(),
        static_cast<unsigned long long>(dw), static_cast<unsigned long long>(dh),
        captured - replaced, captured, replaced, double(out) / secs,
        pipeline->control->rate().target_bitrate.load() / 1000);
    return 0;
}

constexpr std::pair<size_t, size_t> SCREENS[] = {{1920, 1080}, {2560, 1440}, {3840, 2160}};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--session") {
        size_t w = 0, h = 0;
        if (std::sscanf(argv[2], "%zux%zu", &w, &h) != 2) return 2;
        int rc = run_session(w, h, std::string(argv[3]) == "scrolling");
        std::fflush(stdout);
        // The pipeline's video thread runs for the life of the process.
        std::_Exit(rc);
    }
    std::printf(
        "video_pipeline benchmark: %d frames per scenario, per-frame means (capture->encoded: "
        "each frame's fastest of %d passes), %s kernels (ZR_SIMD=sse2 for the baseline)\n",
        FRAMES, ENCODE_PASSES, kernels::row_kernels().name);
    for (auto [w, h] : {std::pair<size_t, size_t>{1920, 1080}, {2560, 1440}}) {
        run("scrolling", w, h, true);
        run("typing", w, h, false);
    }
    std::printf(
        "from the X server's image (XShm grab included), at the %s tier; goal: ratio <= 1.15 "
        "with two threads at 2560x1440 and 3840x2160\n",
        std::string(SESSION_TIER.name).c_str());
    for (auto [w, h] : SCREENS) run_x(w, h);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (auto [w, h] : SCREENS)
        for (const char* scenario : {"scrolling", "typing"}) {
            std::fflush(stdout);
            const std::string cmd = "'" + self + "' --session " + std::to_string(w) + "x" +
                                    std::to_string(h) + " " + scenario;
            if (std::system(cmd.c_str()) != 0)
                std::printf("%s session %zux%zu: failed\n", scenario, w, h);
        }
    return 0;
}
