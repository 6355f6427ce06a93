#pragma once
// The per-monitor control record shared by sessions, the control channel, the RTCP reader,
// the transports, the capture thread and the video thread; plus the quality tables.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zr {

inline constexpr uint64_t UNLIMITED_PIXELS = UINT64_MAX;
inline constexpr uint32_t UNLIMITED_BPS = UINT32_MAX;

struct TierRow {
    std::string_view name;
    uint32_t bitrate_cap;
    uint8_t capture_setting;  // capturer output setting: 1280, 1920, 2560 wide or the display's own
    uint64_t max_pixels;
};

inline constexpr std::array<TierRow, 4> TIERS{{
    {"720p", 6'000'000, 1, 921'600},
    {"1080p", 10'000'000, 2, 2'073'600},
    {"1440p", 16'000'000, 3, 3'686'400},
    {"native", 28'000'000, 6, UNLIMITED_PIXELS},
}};

struct QualityProfileRow {
    std::string_view name;
    std::string_view word;
    uint64_t largest_tier;
    uint32_t frame_rate;
    uint32_t min_fps;
    uint32_t max_fps;
    uint32_t bitrate_cap;
    uint8_t prefer_sharp;
};

inline constexpr std::array<QualityProfileRow, 4> QUALITY_PROFILES{{
    {"balanced", "auto", UINT64_MAX, 30, 12, 30, UNLIMITED_BPS, 0},
    {"crisp-text", "high", UINT64_MAX, 30, 15, 30, UNLIMITED_BPS, 1},
    {"smooth-motion", "auto", UINT64_MAX, 30, 30, 30, UNLIMITED_BPS, 0},
    {"data-saver", "low", 0, 15, 12, 15, 1'500'000, 0},
}};

// Bounds-checked table access; an index beyond the table is an internal fault.
const TierRow& tier_row(uint64_t tier);
// Values of 4 and above read as row 0.
const QualityProfileRow& profile_row(uint8_t row);

// Estimated IDR size in bytes for a pixel count.
uint64_t keyframe_estimate(uint64_t pixels);
// Whether an IDR of `pixels` fits in 1.8 s of a link at `rate_bps`.
bool keyframe_affordable(uint64_t pixels, uint64_t rate_bps);

enum class SizeRequestState : uint8_t { pre_connect = 0, manual = 1, none = 2 };

struct SizeRequest {
    uint64_t monitor = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    SizeRequestState state = SizeRequestState::none;
};

struct AppliedSize {
    uint64_t monitor = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const AppliedSize&) const = default;
};

struct DisplaySize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const DisplaySize&) const = default;
};

class RtpViewerGuard;
class PipelineControl;

struct ViewerFeedback {
    uint64_t remb_at_ms = 0;  // 0 = never
    uint64_t remb_seq = 0;
    uint64_t loss_at_ms = 0;  // 0 = never
    uint64_t loss_seq = 0;
    uint32_t remb_bps = 0;
    uint8_t loss_q8 = 0;
};

struct FeedbackSnapshot {
    bool has_remb = false;
    uint32_t remb_bps = 0;
    uint64_t remb_seq = 0;
    uint64_t loss_seq = 0;
    bool has_loss = false;
    uint8_t loss_q8 = 0;
    bool all_remb_fresh = false;
};

// A delivery counter: the window half is swapped out by the video thread at each window's end,
// the session total is read by the health reporter.
struct CounterPair {
    std::atomic<uint64_t> window{0};
    std::atomic<uint64_t> total{0};
    void add(uint64_t n) {
        window.fetch_add(n, std::memory_order_relaxed);
        total.fetch_add(n, std::memory_order_relaxed);
    }
    uint64_t take_window() { return window.exchange(0, std::memory_order_relaxed); }
    void clear() {
        window.store(0, std::memory_order_relaxed);
        total.store(0, std::memory_order_relaxed);
    }
};

// The two keyframe asks a pipeline's video thread honours. Each flag publishes nothing but
// itself, so a release store is all a request needs.
class KeyframeRequests {
  public:
    // An IDR at the next tick without rate limit ("join").
    void request_join() { join_.store(true, std::memory_order_release); }
    // An IDR under the keyframe rate limit ("requested"); stays set until honoured.
    void request() { request_.store(true, std::memory_order_release); }

    // The video thread's side: the join ask is taken at once, the request when honoured.
    bool take_join() { return join_.exchange(false); }
    bool requested() const { return request_.load(); }
    void honoured() { request_.store(false); }
    bool join_requested() const { return join_.load(); }

  private:
    std::atomic<bool> join_{false};
    std::atomic<bool> request_{false};
};

// Written by the transports with atomic adds; the video thread takes the window halves at each
// window's end, the health reporter reads the session totals.
struct DeliveryCounters {
    std::atomic<uint64_t> window_queue_peak{0};
    std::atomic<uint64_t> window_queue_floor{UINT64_MAX};
    CounterPair frames_sent;
    CounterPair frames_shed;
    std::atomic<uint64_t> bytes_shed{0};
    CounterPair frames_offered;
    CounterPair frames_nokey;
    CounterPair bytes_sent;
    std::atomic<uint64_t> queue_bytes{0};
    std::atomic<uint64_t> sctp_viewers{0};
    std::atomic<uint64_t> sctp_senders{0};
    // The data-channel forwarder's keyframe delivery probe.
    std::atomic<uint64_t> probe_start_us{0};
    std::atomic<uint64_t> probe_base_bytes{0};
    std::atomic<uint64_t> probe_target_bytes{0};
    std::atomic<uint32_t> window_peak_bps{0};

    // Clears what a controller reset clears: every counter but the total of `bytes_sent`, the
    // channel counts and the probe.
    void clear_for_reset();
};

// Written by the capture thread (and the video thread when no size report came).
struct CaptureStats {
    std::atomic<uint64_t> captured_frames{0};
    std::atomic<uint64_t> dropped_frames{0};
    std::atomic<uint64_t> callback_dropped_frames{0};
    std::atomic<bool> capturing{true};
    std::atomic<bool> locked{false};
    // Times the capture was (re)started after a failure; health only.
    std::atomic<uint64_t> capture_restarts{0};
};

// The rate controller's state and its outputs. Written by the video thread and by the quality
// operations below (tier pick, quality pick, profile, reset); everyone else reads.
struct RateState {
    std::atomic<uint64_t> tier{1};
    std::atomic<uint64_t> tier_floor{0};
    std::atomic<uint64_t> tier_ceiling{3};
    std::atomic<uint64_t> starve_steps{0};

    std::atomic<uint32_t> target_bitrate{2'500'000};
    std::atomic<uint32_t> frame_rate{30};
    std::atomic<uint32_t> carry_bps{0};
    std::atomic<uint32_t> clean_bps{0};
    std::atomic<uint32_t> base_delay_ms{0};

    std::mutex delay_mu;
    std::deque<uint32_t> delay_history;

    // Controller words of the video thread.
    std::atomic<uint64_t> bad_windows{0};
    std::atomic<uint64_t> dark_windows{0};
    std::atomic<uint64_t> seen_remb_seq{0};
    std::atomic<uint64_t> seen_loss_seq{0};
    std::atomic<uint64_t> step_up_hold{0};
    std::atomic<uint64_t> quality_grace{0};
    std::atomic<uint32_t> refuse_mark{0};
    std::atomic<uint64_t> refuse_mark_age{0};
    std::atomic<uint64_t> starving_shed{0};
    std::atomic<uint64_t> starving_nokey{0};
    std::atomic<uint64_t> starving_blocked{0};
    std::atomic<uint8_t> high_tier_seen{0};

    std::atomic<uint64_t> keyframe_bytes_avg{0};
    std::atomic<uint64_t> last_keyframe_ms{0};

    // The quality profile in force.
    std::atomic<uint8_t> prefer_sharp{0};
    std::atomic<uint8_t> quality_profile{0};
    std::atomic<bool> auto_quality{true};  // the profile's adaptivity flag ("auto")
};

// The display sizes of one monitor, under one lock.
struct DisplaySizes {
    SizeRequest request;
    std::optional<AppliedSize> applied;
    std::optional<DisplaySize> restore;
    std::optional<DisplaySize> preconnect_baseline;
};

using ViewerFeedbackMap = std::unordered_map<std::string, ViewerFeedback>;

// The per-monitor control record through which sessions, the control channel, the RTCP reader,
// the transports, the capture thread and the video thread talk. Groups under a lock are reached
// only through the operations; no operation holds two of the locks at once.
class PipelineControl {
  public:
    PipelineControl(uint64_t pixel_cap, bool host_match);

    // The groups the video floor's own threads work on.
    RateState& rate() { return rate_; }
    const RateState& rate() const { return rate_; }
    DeliveryCounters& delivery() { return delivery_; }
    const DeliveryCounters& delivery() const { return delivery_; }
    CaptureStats& capture() { return capture_; }
    const CaptureStats& capture() const { return capture_; }

    uint64_t pixel_cap() const { return pixel_cap_; }

    // Anything that should make the video thread rebuild its capture session.
    void settings_changed() { settings_generation_.fetch_add(1); }
    uint64_t settings_generation() const { return settings_generation_.load(); }

    // Display sizes.
    // A pre-connect size for `monitor`; a settings change.
    void request_pre_connect_size(uint64_t monitor, uint32_t width, uint32_t height);
    // The viewer's "setres"; a settings change.
    void request_manual_size(uint64_t monitor, uint32_t width, uint32_t height);
    // A request for the display's own size: drops any request but a manual one.
    void cancel_size_request();
    // Drops a pre-connect request of `monitor`; whether there was one.
    bool drop_pre_connect_size(uint64_t monitor);
    SizeRequest size_request() const;
    // Ends `req` when it is still the pending request of `monitor`; whether it was.
    bool take_size_request(const SizeRequest& req, uint64_t monitor);
    std::optional<DisplaySize> take_restore_size();
    // Remembers the display's own size unless one is remembered already.
    void keep_restore_size(DisplaySize size);
    std::optional<DisplaySize> restore_size() const;
    std::optional<AppliedSize> applied_size() const;
    void set_applied_size(std::optional<AppliedSize> size);
    std::optional<DisplaySize> preconnect_baseline() const;
    void set_preconnect_baseline(DisplaySize size);
    // The size host-matching holds the display at: the pre-connect baseline, else the own size.
    std::optional<DisplaySize> host_match_target() const;
    // Forgets the sizes host-matching applied or held to.
    void forget_matched_sizes();

    bool host_match() const { return host_match_.load(); }
    void set_host_match(bool on) { host_match_.store(on); }
    uint64_t pixel_budget_override() const { return pixel_budget_override_.load(); }
    void set_pixel_budget_override(uint64_t pixels) { pixel_budget_override_.store(pixels); }

    // The viewer's painted area (0 = unknown); setting it gives the previous value.
    uint64_t viewport_pixels() const { return viewport_pixels_.load(); }
    uint64_t set_viewport_pixels(uint64_t pixels) { return viewport_pixels_.exchange(pixels); }

    // The viewer's paint reports ("vstats").
    uint32_t paint_age_ms() const { return paint_age_ms_.load(); }
    uint64_t last_paint_ms() const { return last_paint_ms_.load(); }
    // One more report of nothing painted while the link is up; the new streak.
    uint32_t count_zero_paint() { return zero_paint_streak_.fetch_add(1) + 1; }
    uint32_t zero_paint_streak() const { return zero_paint_streak_.load(); }
    void clear_zero_paint_streak() { zero_paint_streak_.store(0); }

    // The viewer's "prefer" word: resolution first (sharp) or frame rate first.
    void set_prefer_sharp(bool sharp) { rate_.prefer_sharp.store(sharp ? 1 : 0); }
    std::string quality_mode() const;

    // The reset handshake of `reset_all_pipelines`: asking gives the generation to await.
    uint64_t ask_reset();
    // The video thread's side: the generation asked for, once.
    std::optional<uint64_t> take_reset_request();
    // Raises the acknowledged generation (never lowers it).
    void acknowledge_reset(uint64_t generation);
    uint64_t reset_acknowledged() const { return reset_acknowledged_.load(); }

    uint64_t rtp_viewers() const { return rtp_viewers_.load(); }
    // A copy of every RTP viewer's feedback.
    ViewerFeedbackMap viewer_feedback() const;
    // Forgets the feedback left by viewers gone, when no RTP viewer is registered.
    void forget_feedback_without_rtp_viewers();

    friend void pick_resolution_tier(PipelineControl& c);
    friend void apply_quality_pick(PipelineControl& c, std::string_view word);
    friend void note_viewer_paint(PipelineControl& c, uint32_t painted_fps, uint32_t paint_age_ms);
    friend std::pair<uint32_t, uint32_t> take_paint_report(PipelineControl& c);
    friend void reset_controller(PipelineControl& c);
    friend FeedbackSnapshot health_snapshot(const PipelineControl& c, uint64_t now_ms);
    friend RtpViewerGuard register_rtp_viewer(std::shared_ptr<PipelineControl> control,
                                              std::string key);
    friend void unregister_rtp_viewer(PipelineControl& c, const std::string& key);
    friend bool store_viewer_remb(PipelineControl& c, const std::string& key, uint32_t bps);
    friend bool store_viewer_loss(PipelineControl& c, const std::string& key, uint8_t loss_q8);

  private:
    mutable std::mutex size_mu_;
    DisplaySizes sizes_;

    mutable std::mutex quality_mu_;
    std::string quality_mode_ = "auto";

    // Keyed by the full session id of an RTP viewer.
    mutable std::mutex feedback_mu_;
    ViewerFeedbackMap viewer_feedback_;

    std::mutex paint_mu_;
    uint32_t paint_pending_ = 0;
    uint32_t paint_report_fps_ = 0;

    const uint64_t pixel_cap_;

    RateState rate_;
    DeliveryCounters delivery_;
    CaptureStats capture_;

    std::atomic<uint64_t> last_paint_ms_{0};
    std::atomic<uint32_t> painted_fps_{0};
    std::atomic<uint32_t> paint_age_ms_{0};
    std::atomic<uint32_t> zero_paint_streak_{0};
    std::atomic<uint64_t> viewport_pixels_{0};

    std::atomic<uint64_t> rtp_viewers_{0};
    std::atomic<uint64_t> remb_seq_{0};
    std::atomic<uint64_t> loss_seq_{0};

    std::atomic<uint64_t> settings_generation_{0};
    std::atomic<uint64_t> pixel_budget_override_{0};
    std::atomic<uint64_t> reset_generation_{0};
    std::atomic<uint64_t> reset_acknowledged_{0};
    std::atomic<bool> reset_requested_{false};
    std::atomic<bool> host_match_{false};
};

// Builds the record with its defaults; `pixel_cap` and `host_match` as given.
std::shared_ptr<PipelineControl> make_pipeline_control(uint64_t pixel_cap, bool host_match);

void pick_resolution_tier(PipelineControl& c);
void apply_quality_pick(PipelineControl& c, std::string_view word);
// The viewer's "quality" word: the balanced adaptive profile with the word's pick.
void select_quality_mode(PipelineControl& c, std::string_view word);
bool set_quality_profile(PipelineControl& c, std::string_view name, bool adaptive);
// Stores a paint report's figures and leaves it pending for the video thread.
void note_viewer_paint(PipelineControl& c, uint32_t painted_fps, uint32_t paint_age_ms);
// (pending, painted_fps); clears pending.
std::pair<uint32_t, uint32_t> take_paint_report(PipelineControl& c);
void reset_controller(PipelineControl& c);
FeedbackSnapshot health_snapshot(const PipelineControl& c, uint64_t now_ms);
// The snapshot of a feedback map at `now_ms`.
FeedbackSnapshot feedback_snapshot(const ViewerFeedbackMap& feedback, uint64_t now_ms);

// Effective tier: `tier` clamped to [floor - starve_steps, ceiling].
uint64_t effective_tier(const PipelineControl& c);

// Lowers `target_bitrate` to `cap`, never raising it.
void lower_target_bitrate(PipelineControl& c, uint32_t cap);
// Atomic maximum / minimum helpers shared with the transports.
void atomic_raise(std::atomic<uint64_t>& a, uint64_t v);
void atomic_raise(std::atomic<uint32_t>& a, uint32_t v);
void atomic_lower(std::atomic<uint64_t>& a, uint64_t v);

// Held by an RTP forwarder for as long as it serves a viewer; releasing it unregisters the key.
class RtpViewerGuard {
  public:
    RtpViewerGuard() = default;
    RtpViewerGuard(std::shared_ptr<PipelineControl> control, std::string key);
    RtpViewerGuard(RtpViewerGuard&& o) noexcept = default;
    RtpViewerGuard& operator=(RtpViewerGuard&& o) noexcept;
    RtpViewerGuard(const RtpViewerGuard&) = delete;
    RtpViewerGuard& operator=(const RtpViewerGuard&) = delete;
    ~RtpViewerGuard();

    const std::string& key() const { return key_; }
    void release();

  private:
    std::shared_ptr<PipelineControl> control_;
    std::string key_;
};

// Registers `key` (the full session id) with an all-zero feedback entry.
RtpViewerGuard register_rtp_viewer(std::shared_ptr<PipelineControl> control, std::string key);
// Removes the key; lowers `rtp_viewers` only when the key was present.
void unregister_rtp_viewer(PipelineControl& c, const std::string& key);

// A REMB's bitrate as stored: truncated, saturating at 32 bits; nullopt when not finite or < 1.
std::optional<uint32_t> remb_bps_from_float(float bps);
// Per-viewer feedback from RTCP, stamped with the pipeline clock and a fresh sequence number.
// Stored only for a key already registered; each returns whether it stored.
bool store_viewer_remb(PipelineControl& c, const std::string& key, uint32_t bps);
bool store_viewer_loss(PipelineControl& c, const std::string& key, uint8_t loss_q8);

}  // namespace zr
