#include "video/capture.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/capture.hpp"
#include "util/clock.hpp"
#include "util/logging.hpp"
#include "util/thread_name.hpp"
#include "video/display_registry.hpp"
#include "video/frame_convert.hpp"

namespace zr {

namespace {

constexpr const char* LOG = "zr_agent::video";
// Longest wait for one frame: bounds how long a stop request takes to be seen.
constexpr auto FRAME_WAIT = std::chrono::milliseconds(50);
// Size reported while no real capture runs (the test pattern's size).
constexpr size_t FALLBACK_W = 1280, FALLBACK_H = 720;

struct Work {
    std::unique_ptr<platform::Capturer> capturer;
    FrameConverter conv;
    uint64_t budget = UNLIMITED_PIXELS;
};

void move_replaced(Work& w, PipelineControl& c) {
    c.capture().callback_dropped_frames.fetch_add(w.capturer->take_replaced_count());
}

void stop_capturer(Work& w) {
    try {
        w.capturer->stop();
    } catch (...) {
        ZR_WARN(LOG, "capturer stop panicked during teardown — ignored");
    }
    note_capture_stopped();
    w.capturer.reset();
    w.conv = {};
}

void fallback(CaptureArgs& a) {
    a.control->capture().locked = true;
    ZR_WARN(LOG, "real capture unavailable; streaming test pattern");
    a.control->capture().capturing = false;
    a.sizes->send(FALLBACK_W, FALLBACK_H);
}

// Steps up to the start of the frame loop; the error text is logged by the caller.
Result<void> start_capture(CaptureArgs& a, Work& w) {
    const uint32_t fps = profile_row(a.control->rate().quality_profile.load()).max_fps;
    auto lib = platform::system_screen_capture();
    if (!lib->supported()) return fail("screen capture not supported on this OS version");
    const uint64_t idx = a.display_index;
    std::vector<uint64_t> handles;
    for (const auto& d : list_displays()) handles.push_back(d.monitor_handle);
    auto targets = lib->display_targets();
    if (!targets) return fail(targets.error());
    std::optional<platform::CaptureTarget> target;
    if (handles.empty()) {
        if (idx != 0)
            return fail(
                fmt::format("requested display {} is outside the current display list", idx));
        if (targets->empty())
            return fail(fmt::format("requested display {} is no longer connected", idx));
        target = targets->front();
    } else {
        if (idx >= handles.size())
            return fail(
                fmt::format("requested display {} is outside the current display list", idx));
        for (const auto& t : *targets)
            if (t.monitor_handle == handles[idx]) {
                target = t;
                break;
            }
        if (!target) return fail(fmt::format("requested display {} is no longer connected", idx));
    }
    auto built = lib->build({*target, fps, a.capture_setting});
    if (!built) return fail("capturer build: " + built.error().text());
    w.capturer = std::move(*built);
    if (auto r = w.capturer->start(); !r) {
        w.capturer.reset();
        return fail("capturer start: " + r.error().text());
    }
    auto [ow, oh] = w.capturer->output_size();
    size_t cw = ow & ~1u, ch = oh & ~1u;
    w.budget = a.pixel_budget;
    auto [dw, dh] = budget_size(cw, ch, w.budget);
    if (dw != cw || dh != ch)
        ZR_INFO(LOG, "capture {}x{} → {}x{} ({}, budget {} px)", cw, ch, dw, dh, "box filter",
                w.budget);
    note_capture_started();
    w.conv.set_size(dw, dh);
    return {};
}

Result<void> frame_loop(CaptureArgs& a, Work& w) {
    PipelineControl& c = *a.control;
    for (;;) {
        if (a.stop->load()) return {};
        auto got = w.capturer->next_frame(std::chrono::steady_clock::now() + FRAME_WAIT);
        if (!got) return fail("recv frame: channel disconnected");
        if (got->kind == platform::FrameWait::timeout) continue;
        if (got->kind == platform::FrameWait::closed)
            return fail("recv frame: channel disconnected");
        if (a.stop->load()) return {};
        const platform::CaptureFrame& f = got->frame;
        if (!f.bgra) continue;
        CapturedFrame out = convert_lent_frame(w.conv, *a.slot, f, w.budget, process_clock_ms());
        w.conv.spare = publish_captured_frame(*a.slot, c, std::move(out));
        move_replaced(w, c);
    }
}

}  // namespace

void SizeReports::send(size_t w, size_t h) {
    {
        std::lock_guard lk(mu_);
        q_.emplace_back(w, h);
    }
    cv_.notify_all();
}

Result<std::pair<size_t, size_t>> SizeReports::recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !q_.empty(); }))
        return fail("no size report arrived");
    auto r = q_.front();
    q_.pop_front();
    return r;
}

std::optional<CapturedFrame> publish_captured_frame(FrameSlot& slot, PipelineControl& control,
                                                    CapturedFrame frame) {
    control.capture().captured_frames.fetch_add(1);
    bool replaced_unencoded;
    std::optional<CapturedFrame> old;
    {
        std::lock_guard lk(slot.mu);
        replaced_unencoded = slot.frame.has_value() && !slot.encoded;
        old = std::move(slot.frame);
        slot.frame = std::move(frame);
        slot.encoded = false;
    }
    if (replaced_unencoded) control.capture().dropped_frames.fetch_add(1);
    return old;
}

CapturedFrame convert_captured(FrameConverter& c, FrameSlot& slot, const BgraSource& src,
                               bool one_to_one, uint64_t capture_ms) {
    CapturedFrame f = c.spare ? std::move(*c.spare) : CapturedFrame{};
    c.spare.reset();
    const size_t w = c.dst_w, h = c.dst_h;
    f.y.resize(w * h);
    f.u.resize((w / 2) * (h / 2));
    f.v.resize((w / 2) * (h / 2));
    f.width = w, f.height = h, f.capture_ms = capture_ms;
    if (!converts_every_sample(src, w, h, one_to_one)) {
        // The buffers hold an older frame: start from the one published last. Only this thread
        // publishes, and the video thread leaves the frame in the slot while a capture runs.
        bool seeded = false;
        if (!c.fresh) {
            std::lock_guard lk(slot.mu);
            if (slot.frame && slot.frame->width == w && slot.frame->height == h) {
                std::copy(slot.frame->y.begin(), slot.frame->y.end(), f.y.begin());
                std::copy(slot.frame->u.begin(), slot.frame->u.end(), f.u.begin());
                std::copy(slot.frame->v.begin(), slot.frame->v.end(), f.v.begin());
                seeded = true;
            }
        }
        if (!seeded) {
            std::fill(f.y.begin(), f.y.end(), 0);
            std::fill(f.u.begin(), f.u.end(), 0);
            std::fill(f.v.begin(), f.v.end(), 0);
        }
    }
    const I420Planes dst{f.y.data(), f.u.data(), f.v.data(), w, h};
    if (one_to_one)
        convert_bgra_to_i420(src, dst);
    else
        box_scale_bgra_to_i420(src, dst);
    c.fresh = false;
    return f;
}

CapturedFrame convert_lent_frame(FrameConverter& c, FrameSlot& slot,
                                 const platform::CaptureFrame& f, uint64_t budget,
                                 uint64_t capture_ms) {
    const size_t W = size_t(std::max(f.width, 0)) & ~size_t{1};
    const size_t H = size_t(std::max(f.height, 0)) & ~size_t{1};
    auto [tw, th] = budget_size(W, H, budget);
    if (tw >= 2 && th >= 2 && (tw != c.dst_w || th != c.dst_h)) c.set_size(tw, th);
    // A frame lent unscaled goes from its own size to the budget's in this one pass.
    const bool unscaled = f.source_width > 0 && f.source_height > 0;
    const size_t pw = size_t(std::max(unscaled ? f.source_width : f.width, 0));
    const size_t ph = size_t(std::max(unscaled ? f.source_height : f.height, 0));
    BgraSource src{f.pixels.data(), f.pixels.size(), source_stride(pw, ph, f.pixels.size()),
                   pw & ~size_t{1}, ph & ~size_t{1}};
    return convert_captured(c, slot, src, tw == src.width && th == src.height, capture_ms);
}

void capture_thread(CaptureArgs a) {
    name_this_thread("zr-capture");
    struct Finish {
        std::shared_ptr<std::atomic<bool>> f;
        ~Finish() {
            if (f) f->store(true);
        }
    } finish{a.finished};
    PipelineControl& c = *a.control;
    Work w;
    Result<void> started;
    try {
        started = start_capture(a, w);
    } catch (...) {
        ZR_WARN(LOG, "SCK start PANICKED — display unavailable (secure screen?)");
        return fallback(a);
    }
    if (!started) {
        ZR_WARN(LOG, "SCK start failed: {}", started.error().text());
        return fallback(a);
    }
    c.capture().locked = false;
    ZR_INFO(LOG, "capturing display {} at {}x{} ({})", a.display_index, w.conv.dst_w, w.conv.dst_h,
            a.tier_name);
    c.capture().capturing = true;
    a.sizes->send(w.conv.dst_w, w.conv.dst_h);

    bool broke = false;
    try {
        auto r = frame_loop(a, w);
        if (!r) {
            ZR_ERROR(LOG, "capture error: {}", r.error().text());
            broke = true;
        }
    } catch (...) {
        ZR_ERROR(LOG, "capture PANICKED — screen went secure (lock/login window)");
        broke = true;
    }
    move_replaced(w, c);
    stop_capturer(w);
    c.capture().capturing = false;
    if (broke && !a.stop->load()) fallback(a);
}

}  // namespace zr
