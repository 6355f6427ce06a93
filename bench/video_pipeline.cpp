// Per-frame cost of the capture path on synthetic desktop content, as ratios against libyuv
// and bare OpenH264 measured in the same run.
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "video/capture.hpp"
#include "video/convert_kernels.hpp"
#include "video/encoder.hpp"
#include "video/frame_convert.hpp"
#include "video/pipeline_control.hpp"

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

std::vector<Frame> scenario(size_t w, size_t h, bool scrolling) {
    std::mt19937 rng(42);
    const size_t line_h = 18, page_lines = h / line_h + 40;
    // A tall page to scroll through.
    const size_t ph = page_lines * line_h;
    std::vector<uint8_t> page(w * ph * 4, 255);
    for (size_t l = 0; l < page_lines; ++l) {
        size_t len = rng() % (w / 9);
        for (size_t i = 0; i < len; ++i)
            draw_glyph(page, w, 20 + i * 9, l * line_h + 3, uint32_t(rng()));
    }
    std::vector<Frame> out;
    std::vector<uint8_t> typed(w * h * 4, 255);
    for (size_t i = 0; i < h * w / 3; ++i) typed[i * 4 + 2] = 250;  // a tinted toolbar area
    size_t cx = 20, cy = 40;
    for (int f = 0; f < FRAMES; ++f) {
        Frame fr;
        if (scrolling) {
            size_t off = size_t(f) * 6 * w * 4;  // 6 rows a frame
            fr.px.assign(page.begin() + ptrdiff_t(off), page.begin() + ptrdiff_t(off + w * h * 4));
        } else {
            for (int k = 0; k < 2; ++k) {  // two keystrokes a frame
                draw_glyph(typed, w, cx, cy, uint32_t(rng()));
                cx += 9;
                if (cx + 9 > w / 2) cx = 20, cy += line_h;
                if (cy + line_h > h) cy = 40;
            }
            fr.px = typed;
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
// encoded.
template <typename Src>
std::optional<size_t> threaded_pass(const std::vector<Frame>& frames, Src src, bool scaled,
                                    size_t dw, size_t dh, PipelineControl& control, Times& out,
                                    Times& waits) {
    auto encoder = open_video_encoder(dw, dh, 2'500'000, 30);
    if (!encoder) return std::nullopt;
    FrameSlot slot;
    std::mutex hm;
    std::condition_variable hc;
    size_t published = 0, encoded = 0, bytes = 0;
    std::thread capture([&] {
        FrameConverter conv;
        conv.set_size(dw, dh);
        for (size_t i = 0; i < frames.size(); ++i) {
            CapturedFrame next = convert_captured(conv, slot, src(frames[i]), !scaled, 0);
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
    for (size_t i = 0; i < frames.size(); ++i) {
        {
            std::unique_lock lk(hm);
            hc.wait(lk, [&] { return published > i; });
        }
        waits.add(i, ms_since(last));
        {
            std::lock_guard lk(slot.mu);
            auto b = encode_video_frame(*encoder, slot.frame->y, slot.frame->u, slot.frame->v);
            slot.encoded = true;
            if (b) bytes += b->size();
        }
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
            {
                std::lock_guard lk(slot.mu);
                auto b = encode_video_frame(*e_pipe, slot.frame->y, slot.frame->u, slot.frame->v);
                slot.encoded = true;
                if (b) bytes_pipe += b->size();
            }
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
            {
                std::lock_guard lk(lslot.mu);
                (void)encode_video_frame(*e_yuv, lslot.frame->y, lslot.frame->u, lslot.frame->v);
                lslot.encoded = true;
            }
            yuv_pipe.add(i, ms_since(t0));
        }
        if (auto b = threaded_pass(frames, src, scaled, dw, dh, *control, threaded, waited))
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

}  // namespace

int main() {
    std::printf(
        "video_pipeline benchmark: %d frames per scenario, per-frame means (capture->encoded: "
        "each frame's fastest of %d passes), %s kernels (ZR_SIMD=sse2 for the baseline)\n",
        FRAMES, ENCODE_PASSES, kernels::row_kernels().name);
    for (auto [w, h] : {std::pair<size_t, size_t>{1920, 1080}, {2560, 1440}}) {
        run("scrolling", w, h, true);
        run("typing", w, h, false);
    }
    return 0;
}
