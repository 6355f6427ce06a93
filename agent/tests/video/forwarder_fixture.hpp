#pragma once
// Shared by the forwarder tests: a pipeline without its video thread, frames, a test clock loop.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "video/video_pipeline.hpp"

namespace zr::testing_fx {

inline std::shared_ptr<VideoPipeline> bare_pipeline() {
    auto p = std::make_shared<VideoPipeline>();
    p->frames = FrameBroadcast::create(FRAME_BROADCAST_CAPACITY);
    p->control = make_pipeline_control(2'073'600, false);
    return p;
}

inline std::vector<uint8_t> nal(uint8_t header, size_t size) {
    std::vector<uint8_t> v(size, 0x5a);
    v[0] = header;
    return v;
}

inline EncodedFramePtr frame_of(std::vector<std::vector<uint8_t>> nals, bool keyframe) {
    std::vector<uint8_t> data;
    for (auto& n : nals) {
        data.insert(data.end(), {0, 0, 0, 1});
        data.insert(data.end(), n.begin(), n.end());
    }
    auto f = std::make_shared<EncodedFrame>();
    f->data = std::make_shared<const std::vector<uint8_t>>(std::move(data));
    f->keyframe = keyframe;
    return f;
}

inline EncodedFramePtr keyframe(size_t idr_bytes = 3000) {
    return frame_of({nal(0x67, 10), nal(0x68, 4), nal(0x65, idr_bytes)}, true);
}
inline EncodedFramePtr delta(size_t bytes = 500) {
    return frame_of({nal(0x41, bytes)}, false);
}

inline void run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
        io.run_for(std::chrono::milliseconds(5));
}

}  // namespace zr::testing_fx
