#include "video/pipeline_control.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "util/clock.hpp"
#include "util/logging.hpp"

namespace zr {

namespace {

constexpr const char* LOG = "zr_agent::video";

// A REMB or loss report older than this no longer counts (ms).
constexpr uint64_t FEEDBACK_FRESH_MS = 3501;
// Smallest rate at which a 1080p IDR fits the link in 1.8 s: the automatic floor's edge.
constexpr uint64_t FLOOR_1080P_BPS = 571'392;

std::atomic<bool> encoder_cap_logged{false};

uint64_t now_ms_nonzero() {
    return std::max<uint64_t>(process_clock_ms(), 1);
}

uint64_t tier_of_word(std::string_view w, bool& forced) {
    forced = true;
    if (w == "low") return 0;
    if (w == "medium") return 1;
    if (w == "high") return 2;
    if (w == "native") return 3;
    forced = false;
    return 1;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

const TierRow& tier_row(uint64_t tier) {
    if (tier >= TIERS.size()) {
        ZR_ERROR(LOG, "tier index {} beyond the table", tier);
        std::abort();
    }
    return TIERS[tier];
}

const QualityProfileRow& profile_row(uint8_t row) {
    return QUALITY_PROFILES[row < QUALITY_PROFILES.size() ? row : 0];
}

static uint64_t keyframe_k(uint64_t pixels) {
    if (pixels <= 921'600) return 108;
    if (pixels <= 2'073'600) return 62;
    if (pixels <= 3'686'400) return 58;
    return 55;
}

uint64_t keyframe_estimate(uint64_t pixels) {
    return sat_mul(pixels, keyframe_k(pixels)) / 1000;
}

bool keyframe_affordable(uint64_t pixels, uint64_t rate_bps) {
    if (sat_mul(pixels, keyframe_k(pixels)) < 1000) return true;
    return keyframe_estimate(pixels) <= ((rate_bps / 8) * 180) / 100;
}

std::shared_ptr<PipelineControl> make_pipeline_control(uint64_t pixel_cap, bool host_match) {
    auto c = std::make_shared<PipelineControl>();
    c->pixel_cap = pixel_cap;
    c->host_match.store(host_match);
    return c;
}

uint64_t effective_tier(const PipelineControl& c) {
    uint64_t floor = c.tier_floor.load(), steps = c.starve_steps.load();
    uint64_t low = floor > steps ? floor - steps : 0;
    uint64_t ceil = c.tier_ceiling.load();
    return std::clamp(c.tier.load(), std::min(low, ceil), ceil);
}

void lower_target_bitrate(PipelineControl& c, uint32_t cap) {
    uint32_t cur = c.target_bitrate.load();
    while (cur > cap && !c.target_bitrate.compare_exchange_weak(cur, cap)) {
    }
}

void atomic_raise(std::atomic<uint64_t>& a, uint64_t v) {
    uint64_t cur = a.load();
    while (cur < v && !a.compare_exchange_weak(cur, v)) {
    }
}
void atomic_raise(std::atomic<uint32_t>& a, uint32_t v) {
    uint32_t cur = a.load();
    while (cur < v && !a.compare_exchange_weak(cur, v)) {
    }
}
void atomic_lower(std::atomic<uint64_t>& a, uint64_t v) {
    uint64_t cur = a.load();
    while (cur > v && !a.compare_exchange_weak(cur, v)) {
    }
}

void pick_resolution_tier(PipelineControl& c) {
    std::string mode;
    {
        std::lock_guard lk(c.quality_mu);
        mode = c.quality_mode;
    }
    uint64_t rtp = c.rtp_viewers.load();
    uint64_t v = c.viewport_pixels.load();
    uint64_t carry = c.carry_bps.load();
    uint64_t clean = c.clean_bps.load();

    uint64_t cand = 2, floor = 0;
    bool forced;
    uint64_t word_tier = tier_of_word(mode, forced);
    if (forced) {
        cand = word_tier;
        floor = word_tier == 3 ? 0 : word_tier;
    } else {
        bool provisional = false;
        if (v == 0) {
            cand = 2;
            provisional = true;
        } else if (v <= 921'600) {
            cand = 0;
        } else if (v <= 2'073'600) {
            cand = 1;
        } else if (v <= 3'686'400) {
            cand = 2;
            provisional = true;
        } else {
            uint64_t r = std::max(carry, clean);
            cand = (r != 0 && keyframe_affordable(v, r)) ? 3 : 2;
            provisional = true;
        }
        if (rtp == 0) {
            if (provisional) {
                uint64_t count = cand == 3 ? v : 3'686'400;
                if (carry != 0 && !keyframe_affordable(count, carry)) {
                    if (cand == 2)
                        cand = 1;
                    else
                        cand = keyframe_affordable(3'686'400, carry) ? 2 : 1;
                }
            }
            floor = (carry == 0 || carry >= FLOOR_1080P_BPS) ? 1 : 0;
            cand = std::max(cand, floor);
        }
    }

    const uint64_t cap = c.pixel_cap;
    if (tier_row(cand).max_pixels > cap && !encoder_cap_logged.exchange(true)) {
        ZR_INFO(LOG,
                "this machine's encoder caps out at {} pixels, below the {} tier the link would "
                "otherwise allow — the ceiling here is the ENCODER, not the network, and a faster "
                "link will not raise it",
                cap, tier_row(cand).name);
    }
    uint64_t cap_limit = 3;
    if (cap == UNLIMITED_PIXELS)
        cap_limit = 3;
    else if (cap >= 3'686'400)
        cap_limit = 2;
    else if (cap >= 2'073'600)
        cap_limit = 1;
    else if (cap >= 921'600)
        cap_limit = 0;
    const auto& prof = profile_row(c.quality_profile.load());
    uint64_t ceiling = std::min({cand, cap_limit, prof.largest_tier, uint64_t{3}});
    floor = std::min(floor, ceiling);
    c.tier_ceiling.store(ceiling);
    c.tier_floor.store(floor);
    c.tier.store(std::clamp(c.tier.load(), floor, ceiling));
    lower_target_bitrate(c, std::min(tier_row(ceiling).bitrate_cap, prof.bitrate_cap));
}

void apply_quality_pick(PipelineControl& c, std::string_view word) {
    bool changed;
    {
        std::lock_guard lk(c.quality_mu);
        changed = c.quality_mode != word;
        c.quality_mode = std::string(word);
    }
    pick_resolution_tier(c);
    if (!changed) return;
    bool forced;
    uint64_t wt = tier_of_word(word, forced);
    uint64_t floor = c.tier_floor.load(), ceil = c.tier_ceiling.load();
    uint64_t t = std::clamp(forced ? wt : c.tier.load(), floor, ceil);
    c.tier.store(t);
    lower_target_bitrate(c, tier_row(t).bitrate_cap / 4);
    c.frame_rate.store(profile_row(c.quality_profile.load()).frame_rate);
    c.bad_windows = 0;
    c.dark_windows = 0;
    c.step_up_hold = 0;
    c.starve_steps = 0;
    c.high_tier_seen = 0;
    c.quality_grace = 3;
    if (forced) c.pixel_budget_override = 0;
    ZR_INFO(LOG,
            "quality pick '{}' → {} at {} kbps, frame rate reopened — the tier moves now rather "
            "than waiting for the starvation path",
            word, tier_row(t).name, c.target_bitrate.load() / 1000);
}

bool set_quality_profile(PipelineControl& c, std::string_view name, bool adaptive) {
    uint8_t row = 0;
    bool found = false;
    for (uint8_t i = 0; i < QUALITY_PROFILES.size(); ++i)
        if (QUALITY_PROFILES[i].name == name) {
            row = i;
            found = true;
        }
    if (!found) return false;
    const auto& p = QUALITY_PROFILES[row];
    c.quality_profile = row;
    c.auto_quality = adaptive;
    c.prefer_sharp = p.prefer_sharp;
    apply_quality_pick(c, p.word);
    c.frame_rate = p.frame_rate;
    lower_target_bitrate(c, p.bitrate_cap);
    pick_resolution_tier(c);
    return true;
}

void note_viewer_paint(PipelineControl& c) {
    c.last_paint_ms = now_ms_nonzero();
    std::lock_guard lk(c.paint_mu);
    c.paint_pending = 1;
    c.paint_report_fps = c.painted_fps.load();
}

std::pair<uint32_t, uint32_t> take_paint_report(PipelineControl& c) {
    std::lock_guard lk(c.paint_mu);
    auto r = std::pair{c.paint_pending, c.paint_report_fps};
    c.paint_pending = 0;
    return r;
}

void reset_controller(PipelineControl& c) {
    {
        std::lock_guard lk(c.size_mu);
        if (c.size_request.state == SizeRequestState::manual)
            c.size_request.state = SizeRequestState::none;
    }
    c.quality_profile = 0;
    c.auto_quality = true;
    c.prefer_sharp = 0;
    {
        std::lock_guard lk(c.quality_mu);
        c.quality_mode = "auto";
    }
    pick_resolution_tier(c);
    c.tier = std::clamp<uint64_t>(1, c.tier_floor.load(), c.tier_ceiling.load());

    c.frame_rate = profile_row(0).frame_rate;
    c.target_bitrate = 2'500'000;
    c.carry_bps = 0;
    c.clean_bps = 0;
    c.base_delay_ms = 0;
    {
        std::lock_guard lk(c.delay_mu);
        c.delay_history.clear();
    }
    c.queue_bytes = 0;
    c.painted_fps = 0;
    c.paint_age_ms = 0;
    c.zero_paint_streak = 0;
    {
        std::lock_guard lk(c.paint_mu);
        c.paint_pending = 0;
    }
    c.last_paint_ms = 0;
    c.remb_seq = 0;
    c.loss_seq = 0;
    c.pixel_budget_override = 0;
    c.starve_steps = 0;
    for (auto* w : {&c.bad_windows, &c.dark_windows, &c.seen_remb_seq, &c.seen_loss_seq,
                    &c.step_up_hold, &c.quality_grace, &c.refuse_mark_age, &c.starving_shed,
                    &c.starving_nokey, &c.starving_blocked})
        w->store(0);
    c.refuse_mark = 0;
    c.high_tier_seen = 0;
    c.window_queue_peak = 0;
    c.window_queue_floor = UINT64_MAX;
    c.frames_sent.clear();
    c.frames_shed.clear();
    c.bytes_shed = 0;
    c.frames_offered.clear();
    c.frames_nokey.clear();
    c.bytes_sent.window = 0;
    c.captured_frames = 0;
    c.dropped_frames = 0;
    c.callback_dropped_frames = 0;
}

FeedbackSnapshot health_snapshot(PipelineControl& c, uint64_t now_ms) {
    FeedbackSnapshot s;
    auto fresh = [&](uint64_t at) {
        if (at == 0) return false;
        uint64_t age = now_ms > at ? now_ms - at : 0;
        return age < FEEDBACK_FRESH_MS;
    };
    std::lock_guard lk(c.feedback_mu);
    if (c.viewer_feedback.empty()) return s;
    bool all = true;
    for (const auto& [key, f] : c.viewer_feedback) {
        if (fresh(f.remb_at_ms)) {
            if (!s.has_remb || f.remb_bps < s.remb_bps ||
                (f.remb_bps == s.remb_bps && f.remb_seq > s.remb_seq)) {
                s.has_remb = true;
                s.remb_bps = f.remb_bps;
                s.remb_seq = f.remb_seq;
            }
        } else {
            all = false;
        }
        if (fresh(f.loss_at_ms)) {
            if (!s.has_loss || f.loss_q8 > s.loss_q8 ||
                (f.loss_q8 == s.loss_q8 && f.loss_seq > s.loss_seq)) {
                s.has_loss = true;
                s.loss_q8 = f.loss_q8;
                s.loss_seq = f.loss_seq;
            }
        }
    }
    s.all_remb_fresh = all;
    return s;
}

RtpViewerGuard::RtpViewerGuard(std::shared_ptr<PipelineControl> control, std::string key)
    : control_(std::move(control)), key_(std::move(key)) {}

RtpViewerGuard& RtpViewerGuard::operator=(RtpViewerGuard&& o) noexcept {
    if (this != &o) {
        release();
        control_ = std::move(o.control_);
        key_ = std::move(o.key_);
    }
    return *this;
}

RtpViewerGuard::~RtpViewerGuard() {
    release();
}

void RtpViewerGuard::release() {
    if (!control_) return;
    unregister_rtp_viewer(*control_, key_);
    control_.reset();
}

RtpViewerGuard register_rtp_viewer(std::shared_ptr<PipelineControl> control, std::string key) {
    bool added;
    {
        std::lock_guard lk(control->feedback_mu);
        added = !control->viewer_feedback.contains(key);
        control->viewer_feedback[key] = ViewerFeedback{};
    }
    if (added) control->rtp_viewers.fetch_add(1);
    return RtpViewerGuard(std::move(control), std::move(key));
}

void unregister_rtp_viewer(PipelineControl& c, const std::string& key) {
    bool removed;
    {
        std::lock_guard lk(c.feedback_mu);
        removed = c.viewer_feedback.erase(key) > 0;
    }
    if (!removed) return;
    uint64_t cur = c.rtp_viewers.load();
    while (cur > 0 && !c.rtp_viewers.compare_exchange_weak(cur, cur - 1)) {
    }
}

std::optional<uint32_t> remb_bps_from_float(float bps) {
    if (!std::isfinite(bps) || bps < 1.0f) return std::nullopt;
    if (bps >= 4'294'967'296.0f) return UINT32_MAX;
    return static_cast<uint32_t>(bps);
}

bool store_viewer_remb(PipelineControl& c, const std::string& key, uint32_t bps) {
    uint64_t now = now_ms_nonzero();
    std::lock_guard lk(c.feedback_mu);
    auto it = c.viewer_feedback.find(key);
    if (it == c.viewer_feedback.end()) return false;
    it->second.remb_bps = bps;
    it->second.remb_at_ms = now;
    it->second.remb_seq = c.remb_seq.fetch_add(1) + 1;
    return true;
}

bool store_viewer_loss(PipelineControl& c, const std::string& key, uint8_t loss_q8) {
    uint64_t now = now_ms_nonzero();
    std::lock_guard lk(c.feedback_mu);
    auto it = c.viewer_feedback.find(key);
    if (it == c.viewer_feedback.end()) return false;
    it->second.loss_q8 = loss_q8;
    it->second.loss_at_ms = now;
    it->second.loss_seq = c.loss_seq.fetch_add(1) + 1;
    return true;
}

}  // namespace zr
