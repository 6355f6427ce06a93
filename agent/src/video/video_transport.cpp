#include "video/video_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "util/runtime.hpp"

namespace zr {

ChannelReady channel_ready(webrtc::ChannelState s) {
    switch (s) {
        case webrtc::ChannelState::connecting:
            return ChannelReady::connecting;
        case webrtc::ChannelState::open:
            return ChannelReady::open;
        case webrtc::ChannelState::closing:
            return ChannelReady::closing;
        case webrtc::ChannelState::closed:
            return ChannelReady::closed;
    }
    return ChannelReady::closed;
}

namespace {
template <typename A>
void spawn(A&& task) {
    boost::asio::co_spawn(Runtime::current()->io(), std::forward<A>(task), boost::asio::detached);
}

boost::asio::awaitable<void> close_held(std::shared_ptr<webrtc::PeerConnection> p) {
    co_await p->close_async();
}
}  // namespace

std::function<void()> peer_closer(std::weak_ptr<webrtc::PeerConnection> pc) {
    // Started, not waited for: the close awaits the peer's acknowledgements on a timer.
    return [pc] {
        if (auto p = pc.lock()) spawn(close_held(std::move(p)));
    };
}

RtpTrackIo rtp_track_io(std::weak_ptr<webrtc::PeerConnection> pc,
                        std::shared_ptr<webrtc::RtpVideoTrack> track) {
    RtpTrackIo io;
    io.peer = [pc] {
        auto p = pc.lock();
        if (!p) return PeerView::gone;
        switch (p->state()) {
            case webrtc::PeerState::connected:
                return PeerView::connected;
            case webrtc::PeerState::failed:
            case webrtc::PeerState::closed:
                return PeerView::closed;
            default:
                return PeerView::other;
        }
    };
    io.close_peer = peer_closer(pc);
    io.write = [track](std::span<const uint8_t> p) { return track->write(p); };
    io.ssrc = track->ssrc();
    return io;
}

VideoChannelIo video_channel_io(std::shared_ptr<webrtc::DataChannel> ch) {
    return {[ch] { return channel_ready(ch->ready_state()); },
            [ch] { return ch->buffered_amount(); },
            [ch](std::span<const uint8_t> m) { return ch->send_binary(m); }};
}

TextChannel text_channel_io(std::shared_ptr<webrtc::DataChannel> ch) {
    return {[ch] { return channel_ready(ch->ready_state()); },
            [ch](std::string_view t) { return ch->send_text(t); }};
}

RtcpFeedback rtcp_feedback_of(const webrtc::RtcpPacket& p) {
    if (std::holds_alternative<webrtc::RtcpPli>(p) || std::holds_alternative<webrtc::RtcpFir>(p))
        return RtcpKeyframeRequest{};
    if (auto* r = std::get_if<webrtc::RtcpRemb>(&p)) return RtcpRembFigure{r->bitrate_bps};
    // A sender report's blocks tell what the viewer sends, not what it gets from us.
    if (auto* rr = std::get_if<webrtc::RtcpReceiverReport>(&p); rr && !rr->from_sender_report) {
        RtcpLossReport out;
        for (auto& b : rr->blocks) out.fraction_lost.push_back(b.fraction_lost);
        return out;
    }
    return std::monostate{};
}

void spawn_rtp_video_forwarder(std::string session_id, std::shared_ptr<VideoPipeline> pipeline,
                               FrameReceiver frames, std::weak_ptr<webrtc::PeerConnection> pc,
                               std::shared_ptr<webrtc::RtpVideoTrack> track,
                               std::shared_ptr<RtpPathState> path,
                               std::shared_ptr<std::atomic<bool>> rtp_path_up) {
    spawn(rtp_video_forwarder(std::move(session_id), std::move(pipeline), std::move(frames),
                              rtp_track_io(pc, track), std::move(path), std::move(rtp_path_up)));
}

void spawn_rtcp_feedback_reader(std::string session_id,
                                std::shared_ptr<webrtc::RtpVideoTrack> track,
                                std::shared_ptr<VideoPipeline> pipeline) {
    RtcpRead read = [track]() -> boost::asio::awaitable<Result<std::vector<RtcpFeedback>>> {
        auto batch = co_await track->read_rtcp();
        if (!batch) co_return std::unexpected(batch.error());
        std::vector<RtcpFeedback> out;
        out.reserve(batch->size());
        for (auto& p : *batch) out.push_back(rtcp_feedback_of(p));
        co_return out;
    };
    spawn(rtcp_feedback_reader(std::move(session_id), std::move(read), pipeline->control,
                               pipeline->rtcp_keyframes));
}

void spawn_video_channel_tasks(std::string session_id, std::shared_ptr<webrtc::DataChannel> channel,
                               std::shared_ptr<VideoPipeline> pipeline, FrameReceiver frames,
                               std::shared_ptr<ChannelClosedSignal> closed,
                               std::shared_ptr<std::atomic<bool>> video_open,
                               std::shared_ptr<RtpPathState> path,
                               std::weak_ptr<webrtc::PeerConnection> pc) {
    spawn(video_channel_watchdog(session_id, std::move(video_open), path, peer_closer(pc)));
    spawn(sctp_video_forwarder(std::move(session_id), std::move(frames), std::move(closed),
                               std::move(path), video_channel_io(std::move(channel)),
                               std::move(pipeline)));
}

}  // namespace zr
