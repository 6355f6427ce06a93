#pragma once
// The video thread of one pipeline: capture sessions, encoding, keyframes, rate control.
#include <cstdint>
#include <memory>
#include <span>

#include "video/video_pipeline.hpp"

namespace zr {

// Body of the pipeline's video thread; runs until the process ends or the pipeline gives up.
void video_send_loop(std::shared_ptr<VideoPipeline> pipeline);

// Frame n of the moving test pattern streamed while there is no capture.
void fill_test_pattern(uint64_t n, size_t width, size_t height, uint8_t* y, uint8_t* u,
                       uint8_t* v);

// True when the Annex B access unit holds an IDR (type 5) or SPS (type 7) NAL unit.
bool access_unit_is_keyframe(std::span<const uint8_t> au);

}  // namespace zr
