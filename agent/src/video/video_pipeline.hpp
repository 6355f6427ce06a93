#pragma once
// One video pipeline per watched monitor: its encoded-frame broadcast, keyframe flags and
// control record, kept in a process-wide registry.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/broadcast.hpp"
#include "util/error.hpp"
#include "video/pipeline_control.hpp"

namespace zr {

// One H.264 access unit, immutable once published.
struct EncodedFrame {
    std::shared_ptr<const std::vector<uint8_t>> data;  // Annex B, start codes included
    bool keyframe = false;                             // holds an IDR or SPS
    uint64_t capture_ms = 0;                           // process_clock_ms when the frame was taken
};

using EncodedFramePtr = std::shared_ptr<const EncodedFrame>;
using FrameBroadcast = Broadcast<EncodedFramePtr>;
using FrameReceiver = FrameBroadcast::Receiver;

// Receivers further behind than this lose the oldest frames.
inline constexpr size_t FRAME_BROADCAST_CAPACITY = 64;

struct VideoPipeline {
    uint64_t monitor = 0;
    std::shared_ptr<FrameBroadcast> frames;
    // The "join" and "requested" keyframe asks the video thread honours.
    std::shared_ptr<KeyframeRequests> keyframes = std::make_shared<KeyframeRequests>();
    // Where RTCP PLI/FIR ask: the same object as `keyframes`.
    std::shared_ptr<KeyframeRequests> rtcp_keyframes = keyframes;
    std::shared_ptr<PipelineControl> control;
};

// The monitor's pipeline, created (with its video thread) on first use; an error when the
// thread cannot start.
Result<std::shared_ptr<VideoPipeline>> try_start_video_pipeline(uint64_t monitor);
// The same for callers that come after the dispatcher has started it.
std::shared_ptr<VideoPipeline> start_video_pipeline(uint64_t monitor);

// Records a pre-connect display size for the monitor (starting its pipeline); 0×0 asks for the
// display's own size.
Result<> request_display_resolution(uint64_t monitor, uint32_t width, uint32_t height);

// Forgets the monitor's pre-connect size of a session that never started.
void drop_pre_connect_size(uint64_t monitor);

using PipelineResetList = std::vector<std::pair<std::shared_ptr<PipelineControl>, uint64_t>>;
// Asks every pipeline to reset; returns each control with the generation to await.
PipelineResetList reset_all_pipelines();
// Waits (polling every 20 ms) until every pipeline acknowledged its reset. No time limit.
boost::asio::awaitable<void> await_pipelines_reset(PipelineResetList list);

// Takes a pipeline that gave up out of the registry, so the next session starts a fresh one.
void forget_pipeline(const std::shared_ptr<VideoPipeline>& p);
// ZR_HOST_MATCH present (any value).
bool host_match_requested();

// Asks the video thread of a pipeline for an IDR at its next tick ("join").
inline void request_join_keyframe(const VideoPipeline& p) {
    p.keyframes->request_join();
}
// Asks for an IDR under the keyframe rate limit ("requested").
inline void request_keyframe(const VideoPipeline& p) {
    p.keyframes->request();
}

}  // namespace zr
