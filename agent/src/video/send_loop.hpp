#pragma once
// The video thread of one pipeline: capture sessions, encoding, keyframes, rate control.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "video/video_pipeline.hpp"

namespace zr {

// Body of the pipeline's video thread; runs until the process ends or the pipeline gives up.
void video_send_loop(std::shared_ptr<VideoPipeline> pipeline);

// Frame n of the moving test pattern streamed while there is no capture.
void fill_test_pattern(uint64_t n, size_t width, size_t height, uint8_t* y, uint8_t* u,
                       uint8_t* v);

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
