#pragma once
// Starts a session's video and viewer-message tasks on the webrtc layer's objects. Each task is
// detached and ends by itself when its channel, broadcast or peer connection goes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "util/broadcast.hpp"
#include "video/dc_forwarder.hpp"
#include "video/rtcp_feedback.hpp"
#include "video/rtp_forwarder.hpp"
#include "video/video_channels.hpp"
#include "video/video_pipeline.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/peer_connection.hpp"

namespace zr {

ChannelReady channel_ready(webrtc::ChannelState s);
RtpTrackIo rtp_track_io(std::weak_ptr<webrtc::PeerConnection> pc,
                        std::shared_ptr<webrtc::RtpVideoTrack> track);
VideoChannelIo video_channel_io(std::shared_ptr<webrtc::DataChannel> ch);
TextChannel text_channel_io(std::shared_ptr<webrtc::DataChannel> ch);
std::function<void()> peer_closer(std::weak_ptr<webrtc::PeerConnection> pc);
// What the pipeline needs of one RTCP packet.
RtcpFeedback rtcp_feedback_of(const webrtc::RtcpPacket& p);

// The RTP forwarder on `frames` (subscribed by the caller).
void spawn_rtp_video_forwarder(std::string session_id, std::shared_ptr<VideoPipeline> pipeline,
                               FrameReceiver frames, std::weak_ptr<webrtc::PeerConnection> pc,
                               std::shared_ptr<webrtc::RtpVideoTrack> track,
                               std::shared_ptr<RtpPathState> path,
                               std::shared_ptr<std::atomic<bool>> rtp_path_up);

void spawn_rtcp_feedback_reader(std::string session_id,
                                std::shared_ptr<webrtc::RtpVideoTrack> track,
                                std::shared_ptr<VideoPipeline> pipeline);

// The watchdog and the data-channel forwarder of a wired "video" channel. `closed` is fired by
// the channel's close and error handlers, `video_open` set by its open handler.
void spawn_video_channel_tasks(std::string session_id, std::shared_ptr<webrtc::DataChannel> channel,
                               std::shared_ptr<VideoPipeline> pipeline, FrameReceiver frames,
                               std::shared_ptr<ChannelClosedSignal> closed,
                               std::shared_ptr<std::atomic<bool>> video_open,
                               std::shared_ptr<RtpPathState> path,
                               std::weak_ptr<webrtc::PeerConnection> pc);

}  // namespace zr
