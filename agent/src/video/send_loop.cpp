#include "video/send_loop.hpp"

#include <cmath>
#include <cstdlib>
#include <thread>

#include "util/clock.hpp"
#include "util/logging.hpp"
#include "video/capture.hpp"
#include "video/display_registry.hpp"
#include "video/encoder.hpp"
#include "video/rate_control.hpp"

namespace zr {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* LOG = "zr_agent::video";
// Idle poll while nobody watches.
constexpr auto IDLE_POLL = milliseconds(150);
// How long the capture gets to report its size before the fallback size is used.
constexpr auto SIZE_REPORT_WAIT = milliseconds(5000);
// How long a stopping capture thread is waited for before it is left detached.
constexpr auto CAPTURE_STOP_WAIT = milliseconds(2000);
// Without real frames for this long, the test pattern streams.
constexpr auto TEST_PATTERN_AFTER = milliseconds(3000);
// Capture restarts back off from 1 s up to 30 s; a capture that ran this long resets it.
constexpr auto CAPTURE_RETRY_FIRST = milliseconds(1000);
constexpr auto CAPTURE_RETRY_MAX = milliseconds(30'000);
constexpr auto CAPTURE_HEALTHY_RUN = milliseconds(30'000);
// Failed display restores back off from 1 s up to one minute while viewers are served.
constexpr auto RESTORE_RETRY_FIRST = milliseconds(1000);
constexpr auto RESTORE_RETRY_MAX = milliseconds(60'000);
// Encoder opens that fail at session start are retried this many times, backing off from 1 s.
constexpr int ENCODER_OPEN_ATTEMPTS = 5;
constexpr auto ENCODER_RETRY_FIRST = milliseconds(1000);
// Keyframe schedule: a refresh floor of 6 s for 3 s after a request, else 15 s; intervals
// capped at 5 min on a carried link and 30 s otherwise; requests wait at least 4 s.
constexpr uint64_t FLOOR_SHORT_FOR_MS = 3000, FLOOR_SHORT_S = 6, FLOOR_LONG_S = 15;
constexpr uint64_t INTERVAL_MAX_CARRIED_S = 300, INTERVAL_MAX_UNCARRIED_S = 30;
constexpr uint64_t MIN_KEYFRAME_BUDGET_MS = 4000;
// Measurement windows: four base delays, within 1 to 5 s.
constexpr uint64_t WINDOW_MIN_MS = 1000, WINDOW_MAX_MS = 5000;
// Fallback capture size when none was reported.
constexpr size_t FALLBACK_W = 1280, FALLBACK_H = 720;

uint64_t sub_sat(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

struct Session {
    uint64_t tier = 1;
    uint64_t generation = 0;
    Clock::time_point started;
    size_t width = 0, height = 0;
    std::shared_ptr<FrameSlot> slot;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> capture_done;
    Clock::time_point capture_started;
    Clock::time_point next_capture_retry;
    milliseconds capture_backoff = CAPTURE_RETRY_FIRST;
    bool capture_retry_pending = false;
    uint64_t budget = UNLIMITED_PIXELS;
    std::optional<VideoEncoder> enc;
    uint32_t bitrate = 0, fps = 30;
    // Keyframes.
    Clock::time_point last_idr, floor_timer, window_start;
    uint64_t idr_bytes = 0;
    uint64_t window_idrs = 0;
    uint64_t frame_no = 0;
    double encode_avg_ms = -1;
    std::vector<uint8_t> ty, tu, tv;
    uint64_t pattern_n = 0;
    bool prev_real = false;
};

class SendLoop {
  public:
    SendLoop(std::shared_ptr<VideoPipeline> p, SendLoopHooks h)
        : p_(std::move(p)), c_(*p_->control), monitor_(p_->monitor), h_(std::move(h)) {}

    void run();

  private:
    bool has_viewers() const { return p_->frames->receiver_count() > 0; }
    // False when the loop was asked to stop.
    bool idle();
    // Starts a capture thread for the session; its size reports arrive on the result.
    std::shared_ptr<SizeReports> launch_capture(Session& s);
    void start_capture(Session& s);
    bool start_session(Session& s, uint64_t t);
    void tick_loop(Session& s);
    // False when the tick had nothing to encode.
    bool encode_tick(Session& s);
    uint64_t close_window(Session& s);
    bool apply(Session& s, uint64_t queue_floor);
    void end_session(Session& s);
    void give_up();

    std::shared_ptr<VideoPipeline> p_;
    PipelineControl& c_;
    uint64_t monitor_;
    SendLoopHooks h_;
    WindowController ctl_;
    IdleState idle_;
    int encoder_failures_ = 0;
};

bool SendLoop::idle() {
    for (;;) {
        if (h_.stop && h_.stop->load()) return false;
        if (idle_pass(c_, monitor_, has_viewers(), idle_, h_, Clock::now())) return true;
        // A new viewer ends the wait at once: its capture should not wait for the next poll.
        p_->frames->wait_for_receiver(IDLE_POLL);
    }
}

}  // namespace

bool idle_pass(PipelineControl& c, uint64_t monitor, bool viewers, IdleState& s,
               const SendLoopHooks& h, Clock::time_point now) {
    if (auto gen = c.take_reset_request()) {
        s.handling_reset = true;
        s.reset_gen = *gen;
    } else if (viewers) {
        return true;
    }
    // Put the display's own size back, backing off while that fails.
    if (now >= s.next_restore) {
        std::optional<DisplaySize> restore = c.take_restore_size();
        if (restore) {
            ZR_INFO(LOG, "monitor {}: no viewers, restoring {}x{}", monitor, restore->width,
                    restore->height);
            bool ok = h.set_resolution(monitor, restore->width, restore->height);
            if (!ok && h.display_size(monitor)) {
                c.keep_restore_size(*restore);
                s.next_restore = now + s.restore_backoff;
                s.restore_backoff = std::min(s.restore_backoff * 2, RESTORE_RETRY_MAX);
            } else {
                s.restore_backoff = RESTORE_RETRY_FIRST;
            }
        }
    }
    c.forget_matched_sizes();
    c.set_host_match(host_match_requested());
    c.set_pixel_budget_override(0);
    if (s.handling_reset) {
        c.acknowledge_reset(s.reset_gen);
        s.handling_reset = false;
    }
    return false;
}

uint64_t capture_pixel_budget(const PipelineControl& c, uint64_t t) {
    // The budget never exceeds the tier's size nor what the encoder is trusted with, whatever
    // a size override asks for.
    uint64_t b = std::min(tier_row(t).max_pixels, c.pixel_cap());
    const uint64_t v = c.viewport_pixels();
    const uint64_t vp = std::max<uint64_t>(v, 921'600);
    if (v != 0) b = std::min(b, vp);
    uint64_t o = c.pixel_budget_override();
    if (o != 0) {
        if (v != 0) o = std::min(o, vp);
        b = std::min(b, o);
    }
    return b;
}

uint64_t size_display(PipelineControl& c, uint64_t monitor, uint64_t t, const SendLoopHooks& h) {
    uint64_t b = capture_pixel_budget(c, t);
    const std::string_view tname = tier_row(t).name;
    const SizeRequest req = c.size_request();
    const bool pending_here = req.state != SizeRequestState::none && req.monitor == monitor;
    if (c.host_match() && req.state != SizeRequestState::manual) {
        std::optional<DisplaySize> target;
        if (b == UNLIMITED_PIXELS) target = c.host_match_target();
        auto cur = h.display_size(monitor);
        if (b == UNLIMITED_PIXELS && !target && cur) target = cur;
        if (b == UNLIMITED_PIXELS && req.state == SizeRequestState::pre_connect && pending_here)
            target = DisplaySize{req.width, req.height};
        if (b != UNLIMITED_PIXELS || !target) {
            ZR_DEBUG(LOG, "monitor {}: no mode fits {} — falling back to downscale", monitor,
                     tname);
        } else {
            AppliedSize want{monitor, target->width, target->height};
            const bool already = c.applied_size() == want && cur == target;
            if (!already) {
                if (cur != target) {
                    std::string was = cur ? fmt::format("{}x{}", cur->width, cur->height) : "—";
                    ZR_INFO(
                        LOG,
                        "monitor {}: host-match {} → {}x{} (budget {} px, was {}) — capturing 1:1",
                        monitor, tname, target->width, target->height, b, was);
                    bool ok = h.set_resolution(monitor, target->width, target->height);
                    if (ok && cur) c.keep_restore_size(*cur);
                }
                c.set_applied_size(want);
            }
        }
    }

    if (pending_here) {
        if (c.take_size_request(req, monitor)) {
            auto cur = h.display_size(monitor);
            bool ok = h.set_resolution(monitor, req.width, req.height);
            // Only a change that took place leaves a size to put back.
            if (ok && cur && (cur->width != req.width || cur->height != req.height))
                c.keep_restore_size(*cur);
            const uint64_t area = uint64_t(req.width) * req.height;
            if (req.state == SizeRequestState::pre_connect) {
                bool hm = c.host_match();
                c.set_preconnect_baseline(DisplaySize{req.width, req.height});
                if (!hm) c.set_pixel_budget_override(area);
                ZR_INFO(LOG, "monitor {}: pre-connect baseline {}x{} — host-matching {}{}", monitor,
                        req.width, req.height, hm ? "on" : "off",
                        hm ? "" : ", and the stream will be sized to match");
            } else {
                c.set_pixel_budget_override(area);
                c.set_host_match(false);
                c.set_applied_size(std::nullopt);
                ZR_INFO(
                    LOG,
                    "monitor {}: manual {}x{} — host-matching off, and the stream will be sized "
                    "to match",
                    monitor, req.width, req.height);
            }
            // The budget of this session was fixed before the request was taken: the new size
            // applies from the next session on (a settings change starts it).
        }
    }
    return b;
}

namespace {

std::shared_ptr<SizeReports> SendLoop::launch_capture(Session& s) {
    CaptureArgs a;
    a.sizes = std::make_shared<SizeReports>();
    a.control = p_->control;
    a.tier_name = std::string(tier_row(s.tier).name);
    a.stop = s.stop;
    a.slot = s.slot;
    a.pixel_budget = s.budget;
    a.display_index = monitor_;
    a.capture_setting = tier_row(s.tier).capture_setting;
    s.capture_done = std::make_shared<std::atomic<bool>>(false);
    a.finished = s.capture_done;
    auto sizes = a.sizes;
    try {
        h_.start_capture(std::move(a));
    } catch (const std::exception& e) {
        ZR_ERROR(LOG, "monitor {}: capture thread could not start: {}", monitor_, e.what());
        std::abort();
    }
    s.capture_started = Clock::now();
    return sizes;
}

void SendLoop::start_capture(Session& s) {
    auto size = launch_capture(s)->recv_for(SIZE_REPORT_WAIT);
    if (size) {
        s.width = size->first;
        s.height = size->second;
    } else {
        ZR_WARN(
            LOG,
            "monitor {}: capture did not report dimensions within {} ({}); using bounded fallback",
            monitor_, "5s", size.error().text());
        c_.capture().capturing = false;
        s.width = FALLBACK_W;
        s.height = FALLBACK_H;
    }
}

bool SendLoop::start_session(Session& s, uint64_t t) {
    s = Session{};
    s.tier = t;
    s.budget = size_display(c_, monitor_, t, h_);
    s.generation = c_.settings_generation();
    s.slot = std::make_shared<FrameSlot>();
    s.stop = std::make_shared<std::atomic<bool>>(false);
    s.started = Clock::now();
    start_capture(s);

    const auto& prof = profile_row(c_.rate().quality_profile.load());
    if (prof.min_fps > prof.max_fps) std::abort();
    s.bitrate = std::min(c_.rate().target_bitrate.load(), prof.bitrate_cap);
    s.fps = std::clamp(c_.rate().frame_rate.load(), prof.min_fps, prof.max_fps);
    auto enc = h_.open_encoder(s.width, s.height, s.bitrate, s.fps);
    if (!enc) {
        ZR_ERROR(LOG, "encoder init: {}", enc.error().text());
        s.stop->store(true);
        return false;
    }
    encoder_failures_ = 0;
    s.enc.emplace(std::move(*enc));
    ZR_INFO(LOG, "monitor {}: encoding {}x{} with {}", monitor_, s.width, s.height,
            s.enc->backend_name());
    s.ty.assign(s.width * s.height, 0);
    s.tu.assign((s.width / 2) * (s.height / 2), 128);
    s.tv.assign((s.width / 2) * (s.height / 2), 128);
    p_->keyframes->request_join();
    const auto now = Clock::now();
    s.window_start = s.floor_timer = now;
    const uint64_t last = c_.rate().last_keyframe_ms.load();
    const uint64_t ago =
        last == 0 ? 60'000 : std::min<uint64_t>(sub_sat(process_clock_ms(), last), 60'000);
    s.last_idr = now - milliseconds(ago);
    return true;
}

void SendLoop::end_session(Session& s) {
    if (s.stop) s.stop->store(true);
    if (s.capture_done) {
        auto deadline = Clock::now() + CAPTURE_STOP_WAIT;
        while (!s.capture_done->load() && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
        if (!s.capture_done->load())
            ZR_ERROR(
                LOG,
                "monitor {}: capture worker did not stop within {}; detached after cancellation",
                monitor_, "2s");
    }
    if (!has_viewers()) ZR_INFO(LOG, "no viewers — capture paused");
    s.enc.reset();
    s.slot.reset();
}

void SendLoop::give_up() {
    ZR_ERROR(LOG, "monitor {}: the encoder could not be opened; video for this monitor stops",
             monitor_);
    forget_pipeline(p_);
    p_->frames->close();
}

void SendLoop::run() {
    for (;;) {
        if (!idle()) return;
        const uint64_t t = effective_tier(c_);
        Session s;
        if (!start_session(s, t)) {
            end_session(s);
            if (++encoder_failures_ >= ENCODER_OPEN_ATTEMPTS) return give_up();
            h_.sleep(ENCODER_RETRY_FIRST * (1 << (encoder_failures_ - 1)));
            continue;
        }
        tick_loop(s);
        end_session(s);
    }
}

void SendLoop::tick_loop(Session& s) {
    for (;;) {
        const auto tick = Clock::now();
        const uint32_t f = s.fps;
        const milliseconds interval = f < 2 ? milliseconds(1000) : milliseconds(1000 / f);
        if (!has_viewers() || effective_tier(c_) != s.tier ||
            c_.settings_generation() != s.generation)
            return;

        // A capture that ended while viewers watch: the test pattern shows, and capture is
        // started again, backing off.
        if (s.capture_done->load() && !s.stop->load()) {
            if (!s.capture_retry_pending) {
                {
                    std::lock_guard lk(s.slot->mu);
                    s.slot->frame.reset();
                }
                s.capture_backoff = tick - s.capture_started >= CAPTURE_HEALTHY_RUN
                                        ? CAPTURE_RETRY_FIRST
                                        : s.capture_backoff;
                s.next_capture_retry = tick + s.capture_backoff;
                s.capture_retry_pending = true;
                ZR_INFO(LOG, "monitor {}: capture ended; restarting it in {} ms", monitor_,
                        s.capture_backoff.count());
                s.capture_backoff = std::min(s.capture_backoff * 2, CAPTURE_RETRY_MAX);
            } else if (tick >= s.next_capture_retry) {
                s.capture_retry_pending = false;
                c_.capture().capture_restarts.fetch_add(1);
                launch_capture(s);  // a restart does not wait for the size report
            }
        }

        // A tick without a frame to encode only sleeps: it neither counts as a frame nor
        // closes a window (empty windows would use up the quality grace period).
        if (!encode_tick(s)) {
            std::this_thread::sleep_until(tick + interval);
            continue;
        }
        ++s.frame_no;

        const uint64_t window_ms = measurement_window_ms(c_.rate().base_delay_ms.load());
        if (Clock::now() - s.window_start >= milliseconds(window_ms)) {
            if (!apply(s, close_window(s))) return;
        }
        std::this_thread::sleep_until(tick + interval);
    }
}

bool SendLoop::encode_tick(Session& s) {
    const auto now = Clock::now();
    const uint64_t w = s.enc->width(), h = s.enc->height();
    // Keyframe schedule.
    const bool measured = s.idr_bytes != 0;
    KeyframeClock k;
    k.idr_bytes = measured ? s.idr_bytes : keyframe_estimate(w * h);
    k.carry_bps = c_.rate().carry_bps.load();
    k.bitrate = s.bitrate;
    k.fps = s.fps;
    k.frame_no = s.frame_no;
    k.ms_since_idr = uint64_t(std::chrono::duration_cast<milliseconds>(now - s.last_idr).count());
    k.ms_since_floor_timer =
        uint64_t(std::chrono::duration_cast<milliseconds>(now - s.floor_timer).count());
    k.join = p_->keyframes->take_join();
    k.request = !k.join && p_->keyframes->requested();
    k.zero_paint_streak = k.request ? c_.zero_paint_streak() : 0;
    const KeyframeDecision d = keyframe_decision(k);
    const std::string_view reason = d.reason;
    if (reason == "requested") {
        p_->keyframes->honoured();
        s.floor_timer = now;
        if (k.zero_paint_streak != 0) c_.clear_zero_paint_streak();
    }
    const uint64_t since_ms = k.ms_since_idr, S = k.idr_bytes, C = k.carry_bps;
    const uint64_t N = d.every_frames, I = d.interval_s, F = d.floor_s, G = d.budget_ms;
    if (!reason.empty()) {
        double secs = double(since_ms) / 1000.0;
        s.last_idr = now;
        c_.rate().last_keyframe_ms = std::max<uint64_t>(process_clock_ms(), 1);
        ZR_INFO(LOG,
                "keyframe [{}] at frame {} ({:.1f}s since last; schedule: every {} frames = {}s, "
                "floor {}s; budget {}ms at {} kbps carried, IDR {} KB {})",
                reason, s.frame_no, secs, N, I, F, G, C / 1000, S / 1024,
                measured ? "measured" : "estimated");
        if (!s.enc->force_keyframe())
            ZR_WARN(LOG,
                    "keyframe [{}] REFUSED by the encoder at frame {} — the picture will wait for "
                    "the next scheduled refresh",
                    reason, s.frame_no);
    }

    // Frame.
    const auto t0 = Clock::now();
    Result<std::vector<uint8_t>> out = fail("no frame");
    uint64_t capture_ms = 0;
    bool real = false;
    {
        std::unique_lock lk(s.slot->mu);
        if (s.slot->frame) {
            CapturedFrame& fr = *s.slot->frame;
            if (fr.width != s.enc->width() || fr.height != s.enc->height()) {
                auto ne = h_.open_encoder(fr.width, fr.height, s.bitrate, s.fps);
                if (ne) {
                    s.enc.emplace(std::move(*ne));
                    s.enc->force_keyframe();
                    ZR_INFO(LOG, "capture size → {}x{}, encoder rebuilt", fr.width, fr.height);
                } else {
                    ZR_ERROR(LOG, "encoder resize rebuild failed: {}", ne.error().text());
                }
            }
            out = encode_video_frame(*s.enc, fr.y, fr.u, fr.v);
            s.slot->encoded = true;
            capture_ms = fr.capture_ms;
            real = true;
        }
    }
    if (!real) {
        if (s.prev_real || now - s.started < TEST_PATTERN_AFTER) {
            s.prev_real = false;
            return false;
        }
        if (s.ty.size() != w * h) {
            s.ty.assign(w * h, 0);
            s.tu.assign((w / 2) * (h / 2), 128);
            s.tv.assign((w / 2) * (h / 2), 128);
        }
        fill_test_pattern(s.pattern_n++, w, h, s.ty.data(), s.tu.data(), s.tv.data());
        capture_ms = process_clock_ms();
        out = encode_video_frame(*s.enc, s.ty, s.tu, s.tv);
    }
    s.prev_real = real;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    s.encode_avg_ms = s.encode_avg_ms < 0 ? ms : 0.8 * s.encode_avg_ms + 0.2 * ms;

    if (!out) {
        ZR_DEBUG(LOG, "monitor {}: encode failed: {}", monitor_, out.error().text());
        return true;
    }
    if (out->empty()) return true;
    const bool key = access_unit_is_keyframe(*out);
    if (key) {
        const uint64_t len = out->size();
        s.idr_bytes = s.idr_bytes == 0 ? len : (len + 7 * s.idr_bytes) / 8;
        c_.rate().keyframe_bytes_avg = s.idr_bytes;
        c_.rate().last_keyframe_ms = std::max<uint64_t>(process_clock_ms(), 1);
        ++s.window_idrs;
    }
    auto frame = std::make_shared<EncodedFrame>();
    frame->data = std::make_shared<const std::vector<uint8_t>>(std::move(*out));
    frame->keyframe = key;
    frame->capture_ms = capture_ms;
    p_->frames->publish(std::move(frame));
    return true;
}

uint64_t SendLoop::close_window(Session& s) {
    const auto now = Clock::now();
    WindowInput in;
    in.seconds = std::chrono::duration<double>(now - s.window_start).count();
    in.tier = s.tier;
    in.idrs = s.window_idrs;
    in.ms_since_idr = uint64_t(std::chrono::duration_cast<milliseconds>(now - s.last_idr).count());
    in.now_ms = process_clock_ms();
    in.encode_avg_ms = std::max(s.encode_avg_ms, 0.0);
    in.frame_interval_ms = s.fps < 2 ? 1000 : 1000 / s.fps;
    return ctl_.close_window(c_, in).queue_floor;
}

bool SendLoop::apply(Session& s, uint64_t queue_floor) {
    pick_resolution_tier(c_);
    s.window_start = Clock::now();
    s.window_idrs = 0;
    if (effective_tier(c_) != s.tier || c_.settings_generation() != s.generation) return false;
    const auto& prof = profile_row(c_.rate().quality_profile.load());
    const uint32_t f2 = std::clamp(c_.rate().frame_rate.load(), prof.min_fps, prof.max_fps);
    const uint32_t b2 = std::min(c_.rate().target_bitrate.load(), prof.bitrate_cap);
    const std::string_view tname = tier_row(s.tier).name;
    if (s.enc->is_hardware()) {
        if (b2 != s.bitrate || f2 != s.fps) {
            if (!s.enc->set_bitrate(b2, f2)) {
                ZR_WARN(LOG, "live retune rejected; leaving encoder at {} kbps", s.bitrate / 1000);
            } else {
                s.bitrate = b2;
                s.fps = f2;
                ZR_DEBUG(LOG, "quality → {} {}fps {} kbps (live, buf {} KB, enc {:.1f}ms)", tname,
                         f2, b2 / 1000, queue_floor / 1024, s.encode_avg_ms);
            }
        }
        return true;
    }
    const uint64_t diff = b2 > s.bitrate ? b2 - s.bitrate : s.bitrate - b2;
    const bool needed = f2 != s.fps || diff * 5 >= s.bitrate;
    const uint64_t C = c_.rate().carry_bps.load();
    if (C != 0 && queue_floor * 8000 / C > uint64_t(c_.rate().base_delay_ms.load()) + 250) {
        if (needed)
            ZR_DEBUG(LOG, "deferring encoder rebuild — buffer {} KB still over the mark",
                     queue_floor / 1024);
        return true;
    }
    if (!needed) return true;
    auto ne = h_.open_encoder(s.enc->width(), s.enc->height(), b2, f2);
    if (!ne) {
        ZR_WARN(LOG, "encoder rebuild failed: {}", ne.error().text());
        return true;
    }
    s.enc.emplace(std::move(*ne));
    s.bitrate = b2;
    s.fps = f2;
    ZR_INFO(LOG, "quality → {} {}fps {} kbps (buf {} KB, enc {:.1f}ms)", tname, f2, b2 / 1000,
            queue_floor / 1024, s.encode_avg_ms);
    return true;
}

}  // namespace

SendLoopHooks machine_hooks() {
    SendLoopHooks h;
    h.display_size = [](uint64_t monitor) -> std::optional<DisplaySize> {
        auto r = display_rect(monitor);
        if (!r) return std::nullopt;
        return DisplaySize{uint32_t(r->width), uint32_t(r->height)};
    };
    h.set_resolution = [](uint64_t monitor, uint32_t w, uint32_t hh) {
        return set_display_resolution(monitor, w, hh);
    };
    h.start_capture = [](CaptureArgs a) { std::thread(capture_thread, std::move(a)).detach(); };
    h.open_encoder = [](uint64_t w, uint64_t hh, uint32_t bps, uint32_t fps) {
        return open_video_encoder(w, hh, bps, fps);
    };
    h.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
    return h;
}

void video_send_loop(std::shared_ptr<VideoPipeline> pipeline, SendLoopHooks hooks) {
    SendLoop(std::move(pipeline), std::move(hooks)).run();
}

void fill_test_pattern(uint64_t n, size_t width, size_t height, uint8_t* y, uint8_t* u,
                       uint8_t* v) {
    for (size_t r = 0; r < height; ++r)
        for (size_t x = 0; x < width; ++x) y[r * width + x] = uint8_t((4 * n + x + r) % 256);
    const double a = 0.05 * double(n);
    const uint8_t uu = uint8_t(std::clamp(128.0 + 60.0 * std::sin(a), 0.0, 255.0));
    const uint8_t vv = uint8_t(std::clamp(128.0 + 60.0 * std::cos(a), 0.0, 255.0));
    const size_t c = (width / 2) * (height / 2);
    std::fill(u, u + c, uu);
    std::fill(v, v + c, vv);
}

uint64_t keyframe_budget_ms(uint64_t idr_bytes, uint64_t carry_bps) {
    if (idr_bytes == 0 || carry_bps == 0) return MIN_KEYFRAME_BUDGET_MS;
    const uint64_t g = sat_mul(idr_bytes, 8000) / carry_bps;
    return std::max(MIN_KEYFRAME_BUDGET_MS, sat_mul(g, 100) / 12);
}

KeyframeDecision keyframe_decision(const KeyframeClock& k) {
    KeyframeDecision d;
    const uint64_t S = k.idr_bytes, C = k.carry_bps;
    d.floor_s = k.ms_since_floor_timer < FLOOR_SHORT_FOR_MS ? FLOOR_SHORT_S : FLOOR_LONG_S;
    d.interval_s = C != 0
                       ? std::min<uint64_t>(sat_mul(S, 800) / 12 / C, INTERVAL_MAX_CARRIED_S)
                       : std::min<uint64_t>(sat_mul(S, 800) / 12 / std::max<uint64_t>(k.bitrate, 1),
                                            INTERVAL_MAX_UNCARRIED_S);
    d.interval_s = std::max(d.interval_s, d.floor_s);
    d.every_frames = std::max<uint64_t>(d.interval_s * k.fps, 1);
    d.budget_ms = keyframe_budget_ms(S, C);
    if (k.join) {
        d.reason = "join";
    } else if (k.request) {
        // A viewer that paints nothing waits only twice the IDR's time on the link.
        const uint64_t need = k.zero_paint_streak == 0 ? d.budget_ms
                              : (S == 0 || C == 0)     ? 0
                                                       : sat_mul(sat_mul(S, 8000) / C, 100) / 50;
        if (k.ms_since_idr >= need) d.reason = "requested";
    } else if (k.frame_no % d.every_frames == 0 && k.ms_since_idr / 1000 >= d.interval_s) {
        d.reason = "periodic";
    }
    return d;
}

uint64_t measurement_window_ms(uint64_t base_delay_ms) {
    return std::clamp<uint64_t>(sat_mul(base_delay_ms, 4), WINDOW_MIN_MS, WINDOW_MAX_MS);
}

bool access_unit_is_keyframe(std::span<const uint8_t> au) {
    const size_t n = au.size();
    if (n < 5) return false;
    size_t p = 0;
    while (p + 4 < n) {
        size_t hdr = 0;
        if (au[p] == 0 && au[p + 1] == 0 && au[p + 2] == 1)
            hdr = p + 3;
        else if (au[p] == 0 && au[p + 1] == 0 && au[p + 2] == 0 && au[p + 3] == 1)
            hdr = p + 4;
        if (hdr == 0) {
            ++p;
            continue;
        }
        const uint8_t type = au[hdr] & 0x1f;
        if (type == 5 || type == 7) return true;
        p = hdr + 1;
    }
    return false;
}

}  // namespace zr
