#include "video/pipeline_control.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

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

PipelineControl::PipelineControl(uint64_t pixel_cap, bool host_match) : pixel_cap_(pixel_cap) {
    host_match_.store(host_match);
}

std::shared_ptr<PipelineControl> make_pipeline_control(uint64_t pixel_cap, bool host_match) {
    return std::make_shared<PipelineControl>(pixel_cap, host_match);
}

void PipelineControl::request_pre_connect_size(uint64_t monitor, uint32_t width, uint32_t height) {
    {
        std::lock_guard lk(size_mu_);
        sizes_.request = {monitor, width, height, SizeRequestState::pre_connect};
    }
    settings_changed();
}

void PipelineControl::request_manual_size(uint64_t monitor, uint32_t width, uint32_t height) {
    {
        std::lock_guard lk(size_mu_);
        sizes_.request = SizeRequest{monitor, width, height, SizeRequestState::manual};
    }
    settings_changed();
}

void PipelineControl::cancel_size_request() {
    std::lock_guard lk(size_mu_);
    if (sizes_.request.state != SizeRequestState::manual)
        sizes_.request.state = SizeRequestState::none;
}

bool PipelineControl::drop_pre_connect_size(uint64_t monitor) {
    std::lock_guard lk(size_mu_);
    if (sizes_.request.state != SizeRequestState::pre_connect || sizes_.request.monitor != monitor)
        return false;
    sizes_.request.state = SizeRequestState::none;
    return true;
}

SizeRequest PipelineControl::size_request() const {
    std::lock_guard lk(size_mu_);
    return sizes_.request;
}

bool PipelineControl::take_size_request(const SizeRequest& req, uint64_t monitor) {
    std::lock_guard lk(size_mu_);
    if (sizes_.request.state != req.state || sizes_.request.monitor != monitor) return false;
    sizes_.request.state = SizeRequestState::none;
    return true;
}

std::optional<DisplaySize> PipelineControl::take_restore_size() {
    std::lock_guard lk(size_mu_);
    return std::exchange(sizes_.restore, std::nullopt);
}

void PipelineControl::keep_restore_size(DisplaySize size) {
    std::lock_guard lk(size_mu_);
    if (!sizes_.restore) sizes_.restore = size;
}

std::optional<DisplaySize> PipelineControl::restore_size() const {
    std::lock_guard lk(size_mu_);
    return sizes_.restore;
}

std::optional<AppliedSize> PipelineControl::applied_size() const {
    std::lock_guard lk(size_mu_);
    return sizes_.applied;
}

void PipelineControl::set_applied_size(std::optional<AppliedSize> size) {
    std::lock_guard lk(size_mu_);
    sizes_.applied = size;
}

std::optional<DisplaySize> PipelineControl::preconnect_baseline() const {
    std::lock_guard lk(size_mu_);
    return sizes_.preconnect_baseline;
}

void PipelineControl::set_preconnect_baseline(DisplaySize size) {
    std::lock_guard lk(size_mu_);
    sizes_.preconnect_baseline = size;
}

std::optional<DisplaySize> PipelineControl::host_match_target() const {
    std::lock_guard lk(size_mu_);
    return sizes_.preconnect_baseline ? sizes_.preconnect_baseline : sizes_.restore;
}

void PipelineControl::forget_matched_sizes() {
    std::lock_guard lk(size_mu_);
    sizes_.applied.reset();
    sizes_.preconnect_baseline.reset();
}

std::string PipelineControl::quality_mode() const {
    std::lock_guard lk(quality_mu_);
    return quality_mode_;
}

uint64_t PipelineControl::ask_reset() {
    uint64_t gen = reset_generation_.fetch_add(1) + 1;
    reset_requested_.store(true);
    settings_changed();
    return gen;
}

std::optional<uint64_t> PipelineControl::take_reset_request() {
    if (!reset_requested_.exchange(false)) return std::nullopt;
    return reset_generation_.load();
}

void PipelineControl::acknowledge_reset(uint64_t generation) {
    atomic_raise(reset_acknowledged_, generation);
}

ViewerFeedbackMap PipelineControl::viewer_feedback() const {
    std::lock_guard lk(feedback_mu_);
    return viewer_feedback_;
}

void PipelineControl::forget_feedback_without_rtp_viewers() {
    if (rtp_viewers_.load() != 0) return;
    std::lock_guard lk(feedback_mu_);
    viewer_feedback_.clear();
}

void DeliveryCounters::clear_for_reset() {
    window_queue_peak = 0;
    window_queue_floor = UINT64_MAX;
    frames_sent.clear();
    frames_shed.clear();
    bytes_shed = 0;
    frames_offered.clear();
    frames_nokey.clear();
    bytes_sent.window = 0;
}

uint64_t effective_tier(const PipelineControl& c) {
    const RateState& r = c.rate();
    uint64_t floor = r.tier_floor.load(), steps = r.starve_steps.load();
    uint64_t low = floor > steps ? floor - steps : 0;
    uint64_t ceil = r.tier_ceiling.load();
    return std::clamp(r.tier.load(), std::min(low, ceil), ceil);
}

void lower_target_bitrate(PipelineControl& c, uint32_t cap) {
    auto& target = c.rate().target_bitrate;
    uint32_t cur = target.load();
    while (cur > cap && !target.compare_exchange_weak(cur, cap)) {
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
    RateState& r = c.rate_;
    std::string mode = c.quality_mode();
    uint64_t rtp = c.rtp_viewers_.load();
    uint64_t v = c.viewport_pixels_.load();
    uint64_t carry = r.carry_bps.load();
    uint64_t clean = r.clean_bps.load();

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
            uint64_t rate = std::max(carry, clean);
            cand = (rate != 0 && keyframe_affordable(v, rate)) ? 3 : 2;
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

    const uint64_t cap = c.pixel_cap_;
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
    const auto& prof = profile_row(r.quality_profile.load());
    uint64_t ceiling = std::min({cand, cap_limit, prof.largest_tier, uint64_t{3}});
    floor = std::min(floor, ceiling);
    r.tier_ceiling.store(ceiling);
    r.tier_floor.store(floor);
    r.tier.store(std::clamp(r.tier.load(), floor, ceiling));
    lower_target_bitrate(c, std::min(tier_row(ceiling).bitrate_cap, prof.bitrate_cap));
}

void apply_quality_pick(PipelineControl& c, std::string_view word) {
    RateState& r = c.rate_;
    bool changed;
    {
        std::lock_guard lk(c.quality_mu_);
        changed = c.quality_mode_ != word;
        c.quality_mode_ = std::string(word);
    }
    pick_resolution_tier(c);
    if (!changed) return;
    bool forced;
    uint64_t wt = tier_of_word(word, forced);
    uint64_t floor = r.tier_floor.load(), ceil = r.tier_ceiling.load();
    uint64_t t = std::clamp(forced ? wt : r.tier.load(), floor, ceil);
    r.tier.store(t);
    lower_target_bitrate(c, tier_row(t).bitrate_cap / 4);
    r.frame_rate.store(profile_row(r.quality_profile.load()).frame_rate);
    r.bad_windows = 0;
    r.dark_windows = 0;
    r.step_up_hold = 0;
    r.starve_steps = 0;
    r.high_tier_seen = 0;
    r.quality_grace = 3;
    if (forced) c.pixel_budget_override_ = 0;
    ZR_INFO(LOG,
            "quality pick '{}' → {} at {} kbps, frame rate reopened — the tier moves now rather "
            "than waiting for the starvation path",
            word, tier_row(t).name, r.target_bitrate.load() / 1000);
}

void select_quality_mode(PipelineControl& c, std::string_view word) {
    RateState& r = c.rate();
    r.quality_profile.store(0);
    r.auto_quality.store(true);
    apply_quality_pick(c, word);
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
    RateState& r = c.rate();
    r.quality_profile = row;
    r.auto_quality = adaptive;
    r.prefer_sharp = p.prefer_sharp;
    apply_quality_pick(c, p.word);
    r.frame_rate = p.frame_rate;
    lower_target_bitrate(c, p.bitrate_cap);
    pick_resolution_tier(c);
    return true;
}

void note_viewer_paint(PipelineControl& c, uint32_t painted_fps, uint32_t paint_age_ms) {
    c.paint_age_ms_.store(paint_age_ms);
    c.painted_fps_.store(painted_fps);
    c.last_paint_ms_ = now_ms_nonzero();
    std::lock_guard lk(c.paint_mu_);
    c.paint_pending_ = 1;
    c.paint_report_fps_ = c.painted_fps_.load();
}

std::pair<uint32_t, uint32_t> take_paint_report(PipelineControl& c) {
    std::lock_guard lk(c.paint_mu_);
    auto r = std::pair{c.paint_pending_, c.paint_report_fps_};
    c.paint_pending_ = 0;
    return r;
}

void reset_controller(PipelineControl& c) {
    RateState& r = c.rate_;
    {
        std::lock_guard lk(c.size_mu_);
        if (c.sizes_.request.state == SizeRequestState::manual)
            c.sizes_.request.state = SizeRequestState::none;
    }
    r.quality_profile = 0;
    r.auto_quality = true;
    r.prefer_sharp = 0;
    {
        std::lock_guard lk(c.quality_mu_);
        c.quality_mode_ = "auto";
    }
    pick_resolution_tier(c);
    r.tier = std::clamp<uint64_t>(1, r.tier_floor.load(), r.tier_ceiling.load());

    r.frame_rate = profile_row(0).frame_rate;
    r.target_bitrate = 2'500'000;
    r.carry_bps = 0;
    r.clean_bps = 0;
    r.base_delay_ms = 0;
    {
        std::lock_guard lk(r.delay_mu);
        r.delay_history.clear();
    }
    c.delivery_.queue_bytes = 0;
    c.painted_fps_ = 0;
    c.paint_age_ms_ = 0;
    c.zero_paint_streak_ = 0;
    {
        std::lock_guard lk(c.paint_mu_);
        c.paint_pending_ = 0;
    }
    c.last_paint_ms_ = 0;
    c.remb_seq_ = 0;
    c.loss_seq_ = 0;
    c.pixel_budget_override_ = 0;
    r.starve_steps = 0;
    for (auto* w : {&r.bad_windows, &r.dark_windows, &r.seen_remb_seq, &r.seen_loss_seq,
                    &r.step_up_hold, &r.quality_grace, &r.refuse_mark_age, &r.starving_shed,
                    &r.starving_nokey, &r.starving_blocked})
        w->store(0);
    r.refuse_mark = 0;
    r.high_tier_seen = 0;
    c.delivery_.clear_for_reset();
    c.capture_.captured_frames = 0;
    c.capture_.dropped_frames = 0;
    c.capture_.callback_dropped_frames = 0;
}

FeedbackSnapshot feedback_snapshot(const ViewerFeedbackMap& feedback, uint64_t now_ms) {
    FeedbackSnapshot s;
    auto fresh = [&](uint64_t at) {
        if (at == 0) return false;
        uint64_t age = now_ms > at ? now_ms - at : 0;
        return age < FEEDBACK_FRESH_MS;
    };
    if (feedback.empty()) return s;
    bool all = true;
    for (const auto& [key, f] : feedback) {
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

FeedbackSnapshot health_snapshot(const PipelineControl& c, uint64_t now_ms) {
    std::lock_guard lk(c.feedback_mu_);
    return feedback_snapshot(c.viewer_feedback_, now_ms);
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
        std::lock_guard lk(control->feedback_mu_);
        added = !control->viewer_feedback_.contains(key);
        control->viewer_feedback_[key] = ViewerFeedback{};
    }
    if (added) control->rtp_viewers_.fetch_add(1);
    return RtpViewerGuard(std::move(control), std::move(key));
}

void unregister_rtp_viewer(PipelineControl& c, const std::string& key) {
    bool removed;
    {
        std::lock_guard lk(c.feedback_mu_);
        removed = c.viewer_feedback_.erase(key) > 0;
    }
    if (!removed) return;
    uint64_t cur = c.rtp_viewers_.load();
    while (cur > 0 && !c.rtp_viewers_.compare_exchange_weak(cur, cur - 1)) {
    }
}

std::optional<uint32_t> remb_bps_from_float(float bps) {
    if (!std::isfinite(bps) || bps < 1.0f) return std::nullopt;
    if (bps >= 4'294'967'296.0f) return UINT32_MAX;
    return static_cast<uint32_t>(bps);
}

bool store_viewer_remb(PipelineControl& c, const std::string& key, uint32_t bps) {
    uint64_t now = now_ms_nonzero();
    std::lock_guard lk(c.feedback_mu_);
    auto it = c.viewer_feedback_.find(key);
    if (it == c.viewer_feedback_.end()) return false;
    it->second.remb_bps = bps;
    it->second.remb_at_ms = now;
    it->second.remb_seq = c.remb_seq_.fetch_add(1) + 1;
    return true;
}

bool store_viewer_loss(PipelineControl& c, const std::string& key, uint8_t loss_q8) {
    uint64_t now = now_ms_nonzero();
    std::lock_guard lk(c.feedback_mu_);
    auto it = c.viewer_feedback_.find(key);
    if (it == c.viewer_feedback_.end()) return false;
    it->second.loss_q8 = loss_q8;
    it->second.loss_at_ms = now;
    it->second.loss_seq = c.loss_seq_.fetch_add(1) + 1;
    return true;
}

}  // namespace zr
