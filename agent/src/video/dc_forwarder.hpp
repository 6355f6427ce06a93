#pragma once
// Per-session tasks of video over the "video" data channel: the forwarder that sends frames in
// pieces, paced on the channel's buffered amount, and the watchdog of a channel that never opens.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "util/broadcast.hpp"
#include "util/error.hpp"
#include "video/video_channels.hpp"
#include "video/video_pipeline.hpp"

namespace zr {

// Fired by the channel's close and error handlers. It wakes the waits under way when it fires and
// is not remembered: a forwarder that was not waiting learns of the close from the ready state.
using ChannelClosedSignal = Broadcast<bool>;
void fire(ChannelClosedSignal& s);

boost::asio::awaitable<void> sctp_video_forwarder(std::string session_id, FrameReceiver frames,
                                                  std::shared_ptr<ChannelClosedSignal> closed,
                                                  std::shared_ptr<RtpPathState> path,
                                                  VideoChannelIo channel,
                                                  std::shared_ptr<VideoPipeline> pipeline);

// After `after`, closes the peer connection unless the channel opened or RTP was selected.
boost::asio::awaitable<void> video_channel_watchdog(
    std::string session_id, std::shared_ptr<std::atomic<bool>> video_open,
    std::shared_ptr<RtpPathState> path, std::function<void()> close_peer,
    std::chrono::milliseconds after = std::chrono::seconds(45));

}  // namespace zr
