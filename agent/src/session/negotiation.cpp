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
    auto p = line.find(" typ ");
    if (p == std::string_view::npos) return "?";
    auto rest = line.substr(p + 5);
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
    auto life = session->life;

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

    peer->on_state_change([short_id, weak_peer, peer_connected, ever_connected, keyframe, life,
                           peer_gone, session_id,
                           screen = session->screen_session](webrtc::PeerState st) {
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
    peer->on_ice_state_change([short_id](webrtc::IceState st) {
        ZR_INFO(LOG, "session {}: ice connection state -> {}", short_id,
                webrtc::ice_state_name(st));
    });

    {
        auto sub = end_session_broadcast()->subscribe();
        spawn_detached(host_end_watcher(short_id, weak_peer, std::move(sub), *peer_gone, life));
    }

    std::shared_ptr<webrtc::RtpVideoTrack> track;
    if (rtp_video) {
        auto added = peer->add_video_track(webrtc::VideoTrackSettings{});
        if (added) {
            track = *added;
            session->rtp_sender = track;
            if (auto& h = session_hooks().start_rtcp_feedback_reader)
                h(session_id, track, pipeline);
            ZR_INFO(LOG, "session {}: RTP video track added (default media path)", short_id);
        } else {
            ZR_WARN(LOG, "session {}: add_track failed: {}", short_id, added.error().text());
            session->rtp_path->move(RtpPath::awaiting_answer, RtpPath::data_channel);
            session->rtp_path->move(RtpPath::rtp_trial, RtpPath::data_channel);
        }
    }

    if (!files_only) {
        ZR_INFO(LOG, "session {}: monitor {}", short_id, monitor);
        webrtc::DataChannelOptions video_options;
        video_options.ordered = false;
        video_options.max_packet_lifetime_ms = 200;
        auto video = peer->create_data_channel("video", video_options);
        if (!video) co_return fail(video.error());
        session->channels.push_back(*video);
        auto video_path = session->rtp_path;
        if (!video_path) {
            video_path = std::make_shared<RtpPathState>();
            video_path->set(RtpPath::data_channel);
        }
        if (track)
            start_rtp_video(track, session_id, pipeline, weak_peer, peer_connected,
                            session->rtp_path);
        wire_video_channel(*video, session_id, short_id, pipeline, weak_peer, video_path);

        if (caps.control) {
            auto input = peer->create_data_channel("input");
            if (!input) co_return fail(input.error());
            session->channels.push_back(*input);
            wire_input_channel(*input, session_id, monitor, caps.control && caps.clipboard);
        }
        if (caps.audio) {
            auto audio = peer->create_data_channel("audio");
            if (!audio) co_return fail(audio.error());
            session->channels.push_back(*audio);
            wire_audio_channel(*audio, short_id);
        }
        auto control = peer->create_data_channel("control");
        if (!control) co_return fail(control.error());
        session->channels.push_back(*control);
        wire_control_channel(*control, short_id, session_id, pipeline, caps, weak_peer, writer,
                             session->rtp_path);
    } else {
        ZR_INFO(LOG, "session {}: files-only mode (no screen capture)", short_id);
    }
    if (caps.files) {
        auto files = peer->create_data_channel("files");
        if (!files) co_return fail(files.error());
        session->channels.push_back(*files);
        wire_files_channel(*files, short_id, session_id);
    }

    auto gate = std::make_shared<CandidateGate>();
    peer->on_local_candidate([gate, session_id, short_id, writer](webrtc::IceCandidate c) {
        {
            std::lock_guard lk(gate->mu);
            if (!gate->offer_sent) {
                gate->held.push_back(std::move(c));
                return;
            }
        }
        spawn_detached(forward_local_candidates({std::move(c)}, session_id, short_id, writer));
    });

    auto offer = co_await peer->create_offer();
    if (!offer) co_return fail(offer.error());
    auto set = co_await peer->set_local_description(*offer);
    if (!set) co_return fail(set.error());
    json data = json::object();
    data["kind"] = "offer";
    data["sdp"] = offer->sdp;
    auto sent = co_await send_signal(writer, session_id, std::move(data));
    if (!sent) co_return fail(sent.error());

    std::vector<webrtc::IceCandidate> held;
    {
        std::lock_guard lk(gate->mu);
        gate->offer_sent = true;
        held.swap(gate->held);
    }
    if (!held.empty())
        spawn_detached(forward_local_candidates(std::move(held), session_id, short_id, writer));

    if (files_only) spawn_detached(files_connect_deadline(weak_peer, ever_connected, short_id));

    cleanup.armed = false;
    co_return session;
}

}  // namespace zr
