#pragma once
// Per-session task that sends the monitor's encoded frames as paced H.264 RTP packets and,
// with the answer handling, decides whether the session's video goes over RTP at all.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "util/error.hpp"
#include "video/video_channels.hpp"
#include "video/video_pipeline.hpp"

namespace zr {

// The peer connection as the forwarder sees it through its weak handle.
enum class PeerView { gone, closed, connected, other };

struct RtpTrackIo {
    std::function<PeerView()> peer;  // upgrade and state; closed covers failed
    std::function<void()> close_peer;
    // Bytes written over all bindings; 0 while the track is not bound.
    std::function<Result<size_t>(std::span<const uint8_t>)> write;
    uint32_t ssrc = 0;
};

struct RtpForwarderTimes {
    // Wakes the forwarder to re-check the path when no frame comes.
    std::chrono::milliseconds cycle{100};
    // A track that accepts nothing this long while the path is up gives way to the data channel.
    uint64_t unbound_ms = 2'000;
    // A path never up this long after the start ends the session.
    std::chrono::milliseconds connect{45'000};
};

boost::asio::awaitable<void> rtp_video_forwarder(std::string session_id,
                                                 std::shared_ptr<VideoPipeline> pipeline,
                                                 FrameReceiver frames, RtpTrackIo io,
                                                 std::shared_ptr<RtpPathState> path,
                                                 std::shared_ptr<std::atomic<bool>> rtp_path_up,
                                                 RtpForwarderTimes times = {});

}  // namespace zr
