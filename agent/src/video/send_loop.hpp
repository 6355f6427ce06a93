#pragma once
// The video thread of one pipeline: capture sessions, encoding, keyframes, rate control.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "video/capture.hpp"
#include "video/encoder.hpp"
#include "video/video_pipeline.hpp"

namespace zr {

// What the video thread does to the machine; tests put stand-ins in.
struct SendLoopHooks {
    std::function<std::optional<DisplaySize>(uint64_t monitor)> display_size;
    std::function<bool(uint64_t monitor, uint32_t width, uint32_t height)> set_resolution;
    std::function<void(CaptureArgs)>
        start_capture;  // starts the capture thread; throws when it cannot
    std::function<Result<VideoEncoder>(uint64_t width, uint64_t height, uint32_t bps, uint32_t fps)>
        open_encoder;
    std::function<void(std::chrono::milliseconds)> sleep;  // the back-off between encoder opens
    std::shared_ptr<std::atomic<bool>> stop;  // when set, the loop returns at its next idle pass
};
// The display registry, the capture thread, OpenH264 or the hardware encoder, the real clock.
SendLoopHooks machine_hooks();

// Body of the pipeline's video thread; runs until the process ends or the pipeline gives up.
void video_send_loop(std::shared_ptr<VideoPipeline> pipeline,
                     SendLoopHooks hooks = machine_hooks());

// The capture's pixel budget at a tier: the tier's size, the encoder's limit and the viewer's
// override, whichever is smallest (the viewport's size counts at 921,600 pixels or more).
uint64_t capture_pixel_budget(const PipelineControl& c, uint64_t tier);
// Host-matching and the monitor's size request before a capture session; returns the session's
// pixel budget (fixed before the request is taken: the request sizes the next session).
uint64_t size_display(PipelineControl& c, uint64_t monitor, uint64_t tier, const SendLoopHooks& h);

// What the idle loop keeps from one pass to the next.
struct IdleState {
    bool handling_reset = false;
    uint64_t reset_gen = 0;
    std::chrono::steady_clock::time_point next_restore{};
    std::chrono::milliseconds restore_backoff{1000};
};
// One pass of the idle loop at `now`: a reset is taken and acknowledged, the display's own size
// is put back (backing off while that fails), the session settings are forgotten. True when a
// viewer waits and the pass handled no reset.
bool idle_pass(PipelineControl& c, uint64_t monitor, bool viewers, IdleState& s,
               const SendLoopHooks& h, std::chrono::steady_clock::time_point now);

// Frame n of the moving test pattern streamed while there is no capture.
void fill_test_pattern(uint64_t n, size_t width, size_t height, uint8_t* y, uint8_t* u, uint8_t* v);

// What one tick's keyframe decision looks at; times are the caller's clock, so the schedule is a
// pure function of them.
struct KeyframeClock {
    uint64_t idr_bytes = 0;  // the session's measured IDR size, else the estimate for its size
    uint64_t carry_bps = 0;
    uint64_t bitrate = 0;  // the encoder's current bitrate
    uint32_t fps = 30;     // the encoder's current frame rate
    uint64_t frame_no = 0;
    uint64_t ms_since_idr = 0;
    uint64_t ms_since_floor_timer = 0;  // the floor timer restarts with every honoured request
    bool join = false;                  // the join flag was taken at this tick
    bool request = false;               // a keyframe request is pending
    uint32_t zero_paint_streak = 0;
};

struct KeyframeDecision {
    uint64_t interval_s = 0;    // I
    uint64_t every_frames = 1;  // N
    uint64_t floor_s = 0;       // F
    uint64_t budget_ms = 0;     // G
    std::string_view reason;    // "join", "requested", "periodic", or empty for none
};

// The least time between an IDR and a requested one: the time the last IDR took on the carried
// link, with room to spare, never under 4 s.
uint64_t keyframe_budget_ms(uint64_t idr_bytes, uint64_t carry_bps);
KeyframeDecision keyframe_decision(const KeyframeClock& k);
// Length of a rate-control measurement window.
uint64_t measurement_window_ms(uint64_t base_delay_ms);

// True when the Annex B access unit holds an IDR (type 5) or SPS (type 7) NAL unit.
bool access_unit_is_keyframe(std::span<const uint8_t> au);

}  // namespace zr
