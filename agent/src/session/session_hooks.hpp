#pragma once
// Where the neighbouring subsystems plug their per-session work into a session: the video
// transport, the control commands, input and file transfer. Set once at start-up, before the
// first session; an unset hook logs what it drops.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/signaling.hpp"
#include "session/capabilities.hpp"
#include "session/session_end.hpp"
#include "session/viewer_messages.hpp"
#include "util/async_lock.hpp"
#include "video/dc_forwarder.hpp"
#include "video/video_channels.hpp"
#include "video/video_pipeline.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/peer_connection.hpp"

namespace zr {

struct RtpVideoStart {
    FrameReceiver frames;
    std::shared_ptr<webrtc::RtpVideoTrack> track;
    std::string session_id;
    std::shared_ptr<VideoPipeline> pipeline;
    std::weak_ptr<webrtc::PeerConnection> peer;
    std::shared_ptr<std::atomic<bool>> peer_connected;
    std::shared_ptr<RtpPathState> path;
};

struct VideoChannelStart {
    std::string session_id;
    FrameReceiver frames;
    std::shared_ptr<ChannelClosedSignal> video_closed;
    std::shared_ptr<std::atomic<bool>> video_open;
    std::shared_ptr<RtpPathState> path;
    std::shared_ptr<webrtc::DataChannel> channel;
    std::shared_ptr<VideoPipeline> pipeline;
    std::weak_ptr<webrtc::PeerConnection> peer;
};

// What the control channel's handlers and tasks share.
struct ControlChannelContext {
    std::string short_id;
    std::string session_id;
    uint64_t monitor = 0;
    std::shared_ptr<VideoPipeline> pipeline;  // the session's own monitor's
    SessionCapabilities caps;
    std::weak_ptr<webrtc::PeerConnection> peer;
    SignalingWriter writer;
    std::shared_ptr<RtpPathState> path;          // with RTP video only
    std::weak_ptr<webrtc::DataChannel> channel;  // weak: the channel owns its handlers
    TextChannel text;                            // over the weak channel
    std::shared_ptr<std::atomic<bool>> active_monitor_follow;
    std::shared_ptr<AsyncLock> ice_restart_lock;
};

struct FilesChannelContext {
    std::string short_id;
    std::string session_id;                      // the full id: what holds an upload's lease
    std::weak_ptr<webrtc::DataChannel> channel;  // weak: the channel owns its handlers
};

// The file-transfer side of one "files" channel, made when the channel is wired; the channel's
// handlers keep it.
class FilesChannelHandler {
  public:
    virtual ~FilesChannelHandler() = default;
    virtual void on_message(webrtc::DataChannelMessage message) = 0;
    virtual void on_close() = 0;
};

struct InputChannelHandlers {
    std::function<void(webrtc::DataChannelMessage)> message;
    std::function<void()> closed;
};

struct SessionHooks {
    std::function<void(RtpVideoStart)> start_rtp_video_forwarder;
    std::function<void(std::string session_id, std::shared_ptr<webrtc::RtpVideoTrack>,
                       std::shared_ptr<VideoPipeline>)>
        start_rtcp_feedback_reader;
    std::function<void(VideoChannelStart)> start_video_channel_tasks;
    // Further reporters of one session's "control" channel (the clipboard forwarders).
    std::function<void(std::shared_ptr<const ControlChannelContext>)> start_control_reporters;
    // A control command that the session itself does not handle.
    std::function<void(std::shared_ptr<const ControlChannelContext>, webrtc::DataChannelMessage)>
        control_command;
    // The "input" channel of a session: starts its injector and gives the channel's message
    // and close handlers; `paste_allowed` is control and clipboard together. The session id
    // keys its receipt.
    std::function<InputChannelHandlers(const std::string& session_id, uint64_t monitor,
                                       bool paste_allowed)>
        start_input;
    // The "files" channel of a session.
    std::function<std::shared_ptr<FilesChannelHandler>(const FilesChannelContext&)> files_channel;
};

SessionHooks& session_hooks();

// Points the video hooks at the RTP and data-channel transports.
void install_video_hooks();

// A text channel view of a data channel for the viewer-message tasks. The weak form reads a
// channel that is gone as closed.
TextChannel text_channel(std::shared_ptr<webrtc::DataChannel> ch);
TextChannel text_channel(std::weak_ptr<webrtc::DataChannel> ch);

}  // namespace zr
