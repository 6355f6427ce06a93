#include "session/negotiation.hpp"

// g++ 12 misreads the sized delete of asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "core/portmap.hpp"
#include "session/channel_wiring.hpp"
#include "session/ice_settings.hpp"
#include "session/receipt.hpp"
#include "session/session_end.hpp"
#include "session/session_hooks.hpp"
#include "util/env.hpp"
#include "util/logging.hpp"
#include "util/numbers.hpp"
#include "util/runtime.hpp"
#include "webrtc/ice_config.hpp"
#include "webrtc/peer_connection.hpp"

namespace zr {
namespace {

constexpr const char* LOG = "zr_agent::webrtc_peer";
namespace asio = boost::asio;

// Local candidates wait here until the offer is on its way: a candidate must not reach the
// viewer before the description it belongs to.
struct CandidateGate {
    std::mutex mu;
    bool offer_sent = false;
    std::vector<webrtc::IceCandidate> held;
};

std::string candidate_type(std::string_view line) {
    constexpr std::string_view TYP = " typ ";
    auto p = line.find(TYP);
    if (p == std::string_view::npos) return "?";
    auto rest = line.substr(p + TYP.size());
    return std::string(rest.substr(0, rest.find(' ')));
}

json candidate_message(const webrtc::IceCandidate& c) {
    json d = json::object();
    d["kind"] = "ice";
    d["candidate"] = c.candidate;
    d["sdpMid"] = c.sdp_mid ? json(*c.sdp_mid) : json();
    d["sdpMLineIndex"] = c.sdp_mline_index ? json(*c.sdp_mline_index) : json();
    return d;
}

asio::awaitable<void> forward_local_candidates(std::vector<webrtc::IceCandidate> cands,
                                               std::string session_id, std::string short_id,
                                               SignalingWriter writer) {
    for (auto& c : cands) {
        ZR_DEBUG(LOG, "session {}: local ICE candidate typ={}", short_id,
                 candidate_type(c.candidate));
        auto data = candidate_message(c);
        (void)co_await send_signal(writer, session_id, std::move(data));
    }
}

void spawn_detached(asio::awaitable<void> a) {
    asio::co_spawn(Runtime::current()->io(), std::move(a), asio::detached);
}

// A video message later than this is worth less than the frame behind it: the unordered "video"
// channel gives it up rather than hold the picture back.
constexpr uint32_t VIDEO_PACKET_LIFETIME_MS = 200;

// A viewer that has not connected this long after the offer is not coming (the video
// forwarders close screen sessions after the same time).
constexpr std::chrono::milliseconds VIEWER_CONNECT_WAIT{45'000};

// Tests shorten the wait through ZR_TEST_CONNECT_WAIT_MS.
std::chrono::milliseconds viewer_connect_wait() {
    auto ms = parse_u64_option(env_var("ZR_TEST_CONNECT_WAIT_MS"));
    return ms ? std::chrono::milliseconds(*ms) : VIEWER_CONNECT_WAIT;
}

// Closes a files-only session whose viewer never connected; its end steps follow the close.
asio::awaitable<void> files_connect_deadline(std::weak_ptr<webrtc::PeerConnection> weak_peer,
                                             std::shared_ptr<std::atomic<bool>> ever_connected,
                                             std::string short_id) {
    asio::steady_timer timer(co_await asio::this_coro::executor, viewer_connect_wait());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto peer = weak_peer.lock();
    if (!peer || ever_connected->load()) co_return;
    auto st = peer->state();
    if (st == webrtc::PeerState::closed || st == webrtc::PeerState::failed) co_return;
    ZR_WARN(LOG, "session {}: viewer never connected \xE2\x80\x94 closing the session", short_id);
    co_await peer->close_async();
}

// Viewer gone: receipt paragraph, and the lock unless the host already settled the end.
void viewer_gone_end_steps(const std::string& session_id, bool screen_session,
                           const std::shared_ptr<SessionLife>& life) {
    close_session_receipt(session_id);
    if (screen_session && !life->lock_settled.exchange(true)) lock_on_disconnect_if_enabled();
}

// Closes the session when the viewer's side fails or closes, and moves the RTP flags of a
// screen session (`keyframe` set) as the connection comes and goes.
void watch_peer_states(webrtc::PeerConnection& peer, const LiveSession& session,
                       std::shared_ptr<KeyframeRequests> keyframe,
                       std::shared_ptr<std::atomic<bool>> peer_connected,
                       std::shared_ptr<std::atomic<bool>> ever_connected,
                       std::shared_ptr<OnceSignal> peer_gone) {
    std::weak_ptr<webrtc::PeerConnection> weak_peer = session.peer;
    peer.on_state_change([short_id = session.short_id, weak_peer, peer_connected, ever_connected,
                          keyframe, life = session.life, peer_gone, session_id = session.session_id,
                          screen = session.screen_session](webrtc::PeerState st) {
        ZR_INFO(LOG, "session {}: peer connection state -> {}", short_id,
                webrtc::peer_state_name(st));
        if (keyframe) {
            if (st == webrtc::PeerState::connected) {
                peer_connected->store(true);
                bool was = ever_connected->exchange(true);
                keyframe->request_join();
                ZR_INFO(LOG, "session {}: RTP path {} \xE2\x80\x94 requesting one keyframe",
                        short_id, was ? "reconnected" : "connected");
            } else {
                peer_connected->store(false);
            }
        }
        if (st == webrtc::PeerState::connected) ever_connected->store(true);
        if (st == webrtc::PeerState::failed || st == webrtc::PeerState::closed) {
            peer_gone->raise();
            if (auto pc = weak_peer.lock()) spawn_detached(close_peer_on_failure(pc));
            viewer_gone_end_steps(session_id, screen, life);
        }
    });
    peer.on_ice_state_change([short_id = session.short_id](webrtc::IceState st) {
        ZR_INFO(LOG, "session {}: ice connection state -> {}", short_id,
                webrtc::ice_state_name(st));
    });
}

// The RTP video track with its feedback reader; without one the video goes over the "video"
// data channel.
std::shared_ptr<webrtc::RtpVideoTrack> add_rtp_video_track(
    webrtc::PeerConnection& peer, LiveSession& session,
    const std::shared_ptr<VideoPipeline>& pipeline) {
    auto added = peer.add_video_track(webrtc::VideoTrackSettings{});
    if (!added) {
        ZR_WARN(LOG, "session {}: add_track failed: {}", session.short_id, added.error().text());
        session.rtp_path->move(RtpPath::awaiting_answer, RtpPath::data_channel);
        session.rtp_path->move(RtpPath::rtp_trial, RtpPath::data_channel);
        return nullptr;
    }
    auto track = *added;
    session.rtp_sender = track;
    if (auto& h = session_hooks().start_rtcp_feedback_reader)
        h(session.session_id, track, pipeline);
    ZR_INFO(LOG, "session {}: RTP video track added (default media path)", session.short_id);
    return track;
}

// What wiring a session's channels needs.
struct ChannelSetup {
    std::shared_ptr<webrtc::PeerConnection> peer;
    std::shared_ptr<LiveSession> session;
    SessionCapabilities caps;
    SignalingWriter writer;
    uint64_t monitor = 0;
    std::shared_ptr<VideoPipeline> pipeline;
    std::shared_ptr<webrtc::RtpVideoTrack> track;  // none without RTP video
    std::shared_ptr<std::atomic<bool>> peer_connected;
};

// A channel of the session, kept in its record.
Result<std::shared_ptr<webrtc::DataChannel>> open_channel(const ChannelSetup& c,
                                                          const std::string& label,
                                                          webrtc::DataChannelOptions options = {}) {
    auto ch = c.peer->create_data_channel(label, options);
    if (!ch) return std::unexpected(ch.error());
    c.session->channels.push_back(*ch);
    return *ch;
}

// The channels of a screen session, each wired as it is made: video (with the RTP forwarder
// when there is a track), input, audio, control.
Result<void> open_screen_channels(const ChannelSetup& c) {
    const LiveSession& s = *c.session;
    std::weak_ptr<webrtc::PeerConnection> weak_peer = c.peer;
    ZR_INFO(LOG, "session {}: monitor {}", s.short_id, c.monitor);
    webrtc::DataChannelOptions video_options;
    video_options.ordered = false;
    video_options.max_packet_lifetime_ms = VIDEO_PACKET_LIFETIME_MS;
    auto video = open_channel(c, "video", video_options);
    if (!video) return std::unexpected(video.error());
    auto video_path = s.rtp_path;
    if (!video_path) {
        video_path = std::make_shared<RtpPathState>();
        video_path->set(RtpPath::data_channel);
    }
    if (c.track)
        start_rtp_video(c.track, s.session_id, c.pipeline, weak_peer, c.peer_connected, s.rtp_path);
    wire_video_channel(*video, s.session_id, s.short_id, c.pipeline, weak_peer, video_path);

    if (c.caps.control) {
        auto input = open_channel(c, "input");
        if (!input) return std::unexpected(input.error());
        wire_input_channel(*input, s.session_id, c.monitor, c.caps.control && c.caps.clipboard);
    }
    if (c.caps.audio) {
        auto audio = open_channel(c, "audio");
        if (!audio) return std::unexpected(audio.error());
        wire_audio_channel(*audio, s.short_id);
    }
    auto control = open_channel(c, "control");
    if (!control) return std::unexpected(control.error());
    wire_control_channel(*control, s.short_id, s.session_id, c.pipeline, c.caps, weak_peer,
                         c.writer, s.rtp_path);
    return {};
}

// Holds local candidates back until the offer went; later ones go at once.
std::shared_ptr<CandidateGate> gate_local_candidates(webrtc::PeerConnection& peer,
                                                     const std::string& session_id,
                                                     const std::string& short_id,
                                                     const SignalingWriter& writer) {
    auto gate = std::make_shared<CandidateGate>();
    peer.on_local_candidate([gate, session_id, short_id, writer](webrtc::IceCandidate c) {
        {
            std::lock_guard lk(gate->mu);
            if (!gate->offer_sent) {
                gate->held.push_back(std::move(c));
                return;
            }
        }
        spawn_detached(forward_local_candidates({std::move(c)}, session_id, short_id, writer));
    });
    return gate;
}

// Creates the offer, makes it the local description and sends it to the viewer.
asio::awaitable<Result<void>> send_offer(std::shared_ptr<webrtc::PeerConnection> peer,
                                         std::string session_id, SignalingWriter writer) {
    auto offer = co_await peer->create_offer();
    if (!offer) co_return fail(offer.error());
    auto set = co_await peer->set_local_description(*offer);
    if (!set) co_return fail(set.error());
    json data = json::object();
    data["kind"] = "offer";
    data["sdp"] = offer->sdp;
    auto sent = co_await send_signal(writer, session_id, std::move(data));
    if (!sent) co_return fail(sent.error());
    co_return Result<void>{};
}

// The offer went: what was held goes after it, and the gate stays open.
void release_held_candidates(CandidateGate& gate, const std::string& session_id,
                             const std::string& short_id, const SignalingWriter& writer) {
    std::vector<webrtc::IceCandidate> held;
    {
        std::lock_guard lk(gate.mu);
        gate.offer_sent = true;
        held.swap(gate.held);
    }
    if (!held.empty())
        spawn_detached(forward_local_candidates(std::move(held), session_id, short_id, writer));
}

}  // namespace

std::optional<uint16_t> shared_ice_mux() {
    static std::once_flag once;
    static std::optional<uint16_t> port;
    std::call_once(once, [] {
        if (!ice_mux_requested()) {
            ZR_DEBUG(LOG,
                     "ice: fixed-port mux off (set ZR_ICE_MUX=1 after `zr-agent netcheck` reports "
                     "a mapping)");
            return;
        }
        uint16_t p = ice_udp_port();
        // The peer connection binds the port itself; this probe only proves it is free.
        if (auto busy = webrtc::udp_port_busy(p)) {
            ZR_WARN(LOG, "ice: could not bind udp/{} ({}) \xE2\x80\x94 using ephemeral ports", p,
                    *busy);
            return;
        }
        ZR_INFO(LOG, "ice: muxing all ICE on udp/{}", p);
        start_portmap(p);
        port = p;
    });
    return port;
}

asio::awaitable<Result<std::shared_ptr<LiveSession>>> negotiate_session(
    std::string session_id, SessionCapabilities caps, json ice_servers, SignalingWriter writer,
    std::string mode, uint64_t monitor) {
    const bool files_only = mode == "files";
    if (files_only ? !caps.files : !caps.view)
        co_return fail("session mode is not allowed by the negotiated capabilities");

    const bool rtp_video = rtp_video_allowed() && !files_only;
    auto ice_port = shared_ice_mux();
    auto servers = ice_server_list(ice_servers);

    std::string short_id = short_session_id(session_id);
    open_session_receipt(session_id);
    ZR_INFO(LOG, "session {}: starting, {} ICE server group(s)", short_id, servers.size());

    webrtc::PeerConfig cfg;
    for (auto& s : servers) cfg.ice_servers.push_back({s.urls, s.username, s.credential});
    cfg.ice_port = ice_port;
    cfg.log_name = "session " + short_id;
    auto created = webrtc::PeerConnection::create(Runtime::current()->io().get_executor(), cfg);
    if (!created) {
        receipt_log().discard(session_id);
        co_return fail(created.error());
    }
    auto peer = *created;
    std::weak_ptr<webrtc::PeerConnection> weak_peer = peer;

    auto session = std::make_shared<LiveSession>();
    session->session_id = session_id;
    session->short_id = short_id;
    session->pending_candidates =
        std::make_shared<PendingCandidates>(AsyncLock(Runtime::current()->io().get_executor()));
    session->peer = peer;
    session->screen_session = !files_only;

    // From here on a failure leaves nothing behind and the end callbacks must not lock.
    struct Cleanup {
        std::shared_ptr<LiveSession> s;
        bool armed = true;
        ~Cleanup() {
            if (!armed) return;
            s->life->lock_settled = true;
            receipt_log().discard(s->session_id);
            s->peer->close();
        }
    } cleanup{session};

    auto peer_connected = std::make_shared<std::atomic<bool>>(false);
    auto ever_connected = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<VideoPipeline> pipeline;
    if (!files_only) {
        auto started = try_start_video_pipeline(monitor);
        if (!started) co_return fail(started.error());
        pipeline = *started;
        session->pipeline = pipeline;
    }
    std::shared_ptr<KeyframeRequests> keyframe;
    if (rtp_video) {
        session->rtp_path = std::make_shared<RtpPathState>();
        keyframe = pipeline->keyframes;
    }
    auto peer_gone = std::make_shared<OnceSignal>();
    watch_peer_states(*peer, *session, keyframe, peer_connected, ever_connected, peer_gone);
    {
        auto sub = end_session_broadcast()->subscribe();
        spawn_detached(
            host_end_watcher(short_id, weak_peer, std::move(sub), *peer_gone, session->life));
    }

    ChannelSetup setup{peer, session, caps, writer, monitor, pipeline, nullptr, peer_connected};
    if (rtp_video) setup.track = add_rtp_video_track(*peer, *session, pipeline);
    if (!files_only) {
        auto opened = open_screen_channels(setup);
        if (!opened) co_return fail(opened.error());
    } else {
        ZR_INFO(LOG, "session {}: files-only mode (no screen capture)", short_id);
    }
    if (caps.files) {
        auto files = open_channel(setup, "files");
        if (!files) co_return fail(files.error());
        wire_files_channel(*files, short_id, session_id);
    }

    auto gate = gate_local_candidates(*peer, session_id, short_id, writer);
    auto offered = co_await send_offer(peer, session_id, writer);
    if (!offered) co_return fail(offered.error());
    release_held_candidates(*gate, session_id, short_id, writer);

    if (files_only) spawn_detached(files_connect_deadline(weak_peer, ever_connected, short_id));

    cleanup.armed = false;
    co_return session;
}

}  // namespace zr
