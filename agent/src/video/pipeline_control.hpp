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

struct PipelineControl {
    // Groups under their own lock; no operation holds two of them at once.
    std::mutex size_mu;
    SizeRequest size_request;
    std::optional<AppliedSize> applied_size;
    std::optional<DisplaySize> restore_size;
    std::optional<DisplaySize> preconnect_baseline;

    std::mutex quality_mu;
    std::string quality_mode = "auto";

    // Keyed by the full session id of an RTP viewer.
    std::mutex feedback_mu;
    std::unordered_map<std::string, ViewerFeedback> viewer_feedback;

    std::mutex delay_mu;
    std::deque<uint32_t> delay_history;

    std::mutex paint_mu;
    uint32_t paint_pending = 0;
    uint32_t paint_report_fps = 0;

    uint64_t pixel_cap = 2'073'600;  // written once at creation
    std::atomic<uint64_t> tier{1};
    std::atomic<uint64_t> tier_floor{0};
    std::atomic<uint64_t> tier_ceiling{3};
    std::atomic<uint64_t> starve_steps{0};

    // Delivery counters written by the transports.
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
    std::atomic<uint64_t> probe_start_us{0};
    std::atomic<uint64_t> probe_base_bytes{0};
    std::atomic<uint64_t> probe_target_bytes{0};
    std::atomic<uint32_t> window_peak_bps{0};

    std::atomic<uint64_t> last_paint_ms{0};
    std::atomic<uint64_t> rtp_viewers{0};
    std::atomic<uint64_t> remb_seq{0};
    std::atomic<uint64_t> loss_seq{0};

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
    std::atomic<uint64_t> viewport_pixels{0};
    std::atomic<uint64_t> settings_generation{0};
    std::atomic<uint64_t> pixel_budget_override{0};
    std::atomic<uint64_t> reset_generation{0};
    std::atomic<uint64_t> reset_acknowledged{0};
    std::atomic<bool> reset_requested{false};

    std::atomic<uint64_t> captured_frames{0};
    std::atomic<uint64_t> dropped_frames{0};
    std::atomic<uint64_t> callback_dropped_frames{0};

    std::atomic<uint32_t> target_bitrate{2'500'000};
    std::atomic<uint32_t> frame_rate{30};
    std::atomic<uint32_t> painted_fps{0};
    std::atomic<uint32_t> paint_age_ms{0};
    std::atomic<uint32_t> zero_paint_streak{0};
    std::atomic<uint32_t> carry_bps{0};
    std::atomic<uint32_t> clean_bps{0};
    std::atomic<uint32_t> base_delay_ms{0};
    std::atomic<uint8_t> prefer_sharp{0};
    std::atomic<uint8_t> quality_profile{0};
    std::atomic<bool> auto_quality{true};  // the profile's adaptivity flag ("auto")
    std::atomic<bool> host_match{false};
    std::atomic<bool> capturing{true};
    std::atomic<bool> locked{false};

    // Times the capture of this monitor was (re)started after a failure; health only.
    std::atomic<uint64_t> capture_restarts{0};
};

// Builds the record with its defaults; `pixel_cap` and `host_match` as given.
std::shared_ptr<PipelineControl> make_pipeline_control(uint64_t pixel_cap, bool host_match);

void pick_resolution_tier(PipelineControl& c);
void apply_quality_pick(PipelineControl& c, std::string_view word);
bool set_quality_profile(PipelineControl& c, std::string_view name, bool adaptive);
void note_viewer_paint(PipelineControl& c);
// (pending, painted_fps); clears pending.
std::pair<uint32_t, uint32_t> take_paint_report(PipelineControl& c);
void reset_controller(PipelineControl& c);
FeedbackSnapshot health_snapshot(PipelineControl& c, uint64_t now_ms);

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
