#pragma once
// The video thread of one pipeline: capture sessions, encoding, keyframes, rate control.
#include <memory>

#include "video/video_pipeline.hpp"

namespace zr {

// Body of the pipeline's video thread; runs until the process ends or the pipeline gives up.
void video_send_loop(std::shared_ptr<VideoPipeline> pipeline);

}  // namespace zr
