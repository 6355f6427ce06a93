#include "session/session_hooks.hpp"
#include "video/video_transport.hpp"

namespace zr {

void install_video_hooks() {
    auto& h = session_hooks();
    h.start_rtp_video_forwarder = [](RtpVideoStart s) {
        spawn_rtp_video_forwarder(std::move(s.session_id), std::move(s.pipeline),
                                  std::move(s.frames), std::move(s.peer), std::move(s.track),
                                  std::move(s.path), std::move(s.peer_connected));
    };
    h.start_rtcp_feedback_reader = [](std::string session_id,
                                      std::shared_ptr<webrtc::RtpVideoTrack> track,
                                      std::shared_ptr<VideoPipeline> pipeline) {
        spawn_rtcp_feedback_reader(std::move(session_id), std::move(track), std::move(pipeline));
    };
    h.start_video_channel_tasks = [](VideoChannelStart s) {
        spawn_video_channel_tasks(std::move(s.session_id), std::move(s.channel),
                                  std::move(s.pipeline), std::move(s.frames),
                                  std::move(s.video_closed), std::move(s.video_open),
                                  std::move(s.path), std::move(s.peer));
    };
}

}  // namespace zr
