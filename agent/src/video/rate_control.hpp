#pragma once
// The measurement-window controllers of the video thread: turn one window's delivery figures,
// the viewers' RTCP feedback and paint reports into a target bitrate, frame rate and tier.
// Pure apart from the control record it is given, so tests feed it windows directly.
#include <cstdint>

#include "video/pipeline_control.hpp"

namespace zr {

// Lowest REMB per tier at which the tier is still safe (bps).
inline constexpr uint64_t SAFE_REMB[4] = {0, 1'800'000, 4'500'000, 10'000'000};
// Clean rate needed to step up from a tier (bps); none from native.
inline constexpr uint64_t STEP_UP_RATE[4] = {2'500'000, 6'000'000, 14'000'000, UINT64_MAX};
// No controller lowers the bitrate below this (bps).
inline constexpr uint64_t MIN_BITRATE = 150'000;

// Figures of one closed window, as the video thread measured them.
struct WindowInput {
    double seconds = 1.0;  // window length, at least 0.001
    uint64_t tier = 1;     // the capture session's tier
    uint64_t idrs = 0;     // IDRs published in the window
    uint64_t ms_since_idr = 0;
    uint64_t now_ms = 0;       // pipeline clock
    double encode_avg_ms = 0;  // running average encode time
    uint64_t frame_interval_ms = 33;
};

// What a window decided; the video thread applies it (step 6).
struct WindowResult {
    uint64_t queue_floor = 0;  // for the apply step's deferral check and logs
    bool controller_ran = false;
};

class WindowController {
  public:
    // Takes the window counters from `c`, runs the RTP or data-channel controller, and leaves
    // `target_bitrate`, `frame_rate` and maybe `tier` in `c`.
    WindowResult close_window(PipelineControl& c, const WindowInput& in);

    uint64_t good_windows() const { return good_; }
    void set_good_windows(uint64_t g) { good_ = g; }
    uint64_t previous_queue_bytes() const { return prev_queue_; }

  private:
    uint64_t good_ = 0;
    uint64_t prev_queue_ = 0;
};

// Truncates a derived rate into an unsigned integer: negative gives 0, overflow the maximum.
uint64_t rate_to_u64(double v);

}  // namespace zr
