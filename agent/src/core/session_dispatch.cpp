#include "core/session_dispatch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "mayday/mayday_messages.hpp"
#include "session/answer_check.hpp"
#include "session/capabilities.hpp"
#include "session/negotiation.hpp"
#include "session/receipt.hpp"
#include "session/session_end.hpp"
#include "control/control_hooks.hpp"
#include "session/session_hooks.hpp"
#include "video/display_registry.hpp"
#include "video/video_pipeline.hpp"
#include "webrtc/peer_connection.hpp"

namespace zr {
namespace asio = boost::asio;
namespace {

constexpr const char* TARGET = "zr_agent";

std::optional<std::vector<std::string>> display_ids_for_match(const std::optional<std::string>& monitor_id) {
    if (!monitor_id) return std::nullopt;
    std::vector<std::string> ids;
    for (auto& d : list_displays()) ids.push_back(d.stable_id);
    return ids;
}

// Both values the same array of "view" or "view","control" (control only when allowed).
bool scopes_match(const std::optional<json>& a, const std::optional<json>& b, bool control_allowed) {
    return mayday::same_scopes(a, b, control_allowed ? mayday::Access::control : mayday::Access::view);
}

asio::awaitable<void> bye(const SessionDispatch& d, const std::string& session) {
    (void)co_await send_bye(d.writer, session);
}

bool flag(const SharedFlag& f) { return f && f->load(); }

// Asks the local user; true only for a yes within the wait.
asio::awaitable<bool> ask_approval(const SessionDispatch& d, const std::string& session) {
    if (!d.pending) co_return false;
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<ApprovalAnswer>(ex, 1);
    {
        std::lock_guard lk(d.pending->mu);
        d.pending->entries[session] = ch;
    }
    write_stdout_line("ZR_APPROVAL_REQUEST " + session);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ex, d.approval_wait);
    auto answer = ch->async_receive(asio::as_tuple(asio::use_awaitable));
    auto timeout = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(answer) || std::move(timeout));
    {
        std::lock_guard lk(d.pending->mu);
        auto it = d.pending->entries.find(session);
        if (it != d.pending->entries.end() && it->second == ch) d.pending->entries.erase(it);
    }
    if (r.index() != 0) co_return false;
    auto [ec, yes] = std::get<0>(r);
    co_return !ec && yes;
}

}  // namespace

void end_all_sessions(SessionRegistry& sessions) {
    broadcast_end_session();
    (void)reset_all_pipelines();
    for (auto& s : sessions.take_all()) end_session_detached(std::move(s), false);
}

asio::awaitable<void> handle_incoming(SessionDispatch d, ServerMsg::Incoming m) {
    const std::string& id = m.session;
    ZR_INFO(TARGET, "incoming session {} (mode {})", id, m.mode);
    if (d.mayday && flag(d.local_stop)) {
        ZR_INFO(TARGET, "session {}: refusing Incoming after local MAYDAY Stop", id);
        co_await bye(d, id);
        co_return;
    }
    if (d.mayday && !scopes_match(m.capabilities, m.scopes, true) &&
        !scopes_match(m.capabilities, m.scopes, false)) {
        ZR_WARN(TARGET, "session {}: refusing MAYDAY authority outside view/control", id);
        co_await bye(d, id);
        co_return;
    }
    bool unattended = allows_unattended(m.scopes ? m.scopes : m.capabilities);
    SessionCapabilities caps = d.mayday ? scopes_grant_control(m.scopes) : granted_capabilities(m.capabilities);
    bool files_mode = m.mode == "files";
    if (files_mode ? !caps.files : !caps.view) {
        ZR_WARN(TARGET, "session {}: refusing {} session outside its granted capabilities", id, m.mode);
        co_await bye(d, id);
        co_return;
    }
    auto index = mayday::find_display_index(m.monitor.value_or(0), m.monitor_id,
                                            display_ids_for_match(m.monitor_id).value_or(std::vector<std::string>{}));
    if (!index) {
        ZR_WARN(TARGET, "session {}: exact display identity {} is not present; refusing index fallback", id,
                m.monitor_id.value_or(""));
        co_await bye(d, id);
        co_return;
    }
    if (!files_mode) {
        auto res = m.res ? parse_resolution(*m.res) : std::nullopt;
        uint32_t w = res ? res->first : 0, h = res ? res->second : 0;
        ZR_INFO(TARGET, "session {}: pre-connect monitor {} res {}x{}", id, *index, w, h);
        request_display_resolution(*index, w, h);
    }
    if (!d.mayday && (flag(d.approval_required) || m.require_approval.value_or(false) || !unattended)) {
        bool approved = co_await ask_approval(d, id);
        if (!approved) {
            ZR_INFO(TARGET, "session {}: connection not approved", id);
            drop_pre_connect_size(*index);
            co_await bye(d, id);
            co_return;
        }
    }
    if (d.mayday && flag(d.local_stop)) {
        ZR_INFO(TARGET, "session {}: refusing startup after local MAYDAY Stop", id);
        drop_pre_connect_size(*index);
        co_await bye(d, id);
        co_return;
    }
    // A repeated session id ends the session kept under it first, with its paragraph, so the
    // new session's receipt record is its own.
    if (auto old = d.sessions->take(id)) end_session_detached(std::move(old), false);
    auto live = co_await negotiate_session(id, caps, m.ice_servers, d.writer, m.mode, *index);
    if (!live) {
        ZR_ERROR(TARGET, "failed to start session: {}", live.error().text());
        drop_pre_connect_size(*index);
        // The viewer would otherwise wait for an offer that never comes.
        co_await bye(d, id);
        co_return;
    }
    if (auto old = d.sessions->insert(id, *live)) end_session_detached(std::move(old), false);
    if (d.mayday && flag(d.local_stop)) {
        end_all_sessions(*d.sessions);
        co_await bye(d, id);
    }
}

asio::awaitable<void> handle_signal(SessionDispatch d, ServerMsg::Signal m) {
    auto s = d.sessions->find(m.session);
    if (!s) co_return;
    const json& data = m.data;
    if (!data.is_object()) co_return;
    auto kind = data.find("kind");
    if (kind == data.end() || !kind->is_string()) co_return;
    if (*kind == "answer") {
        auto sdp_it = data.find("sdp");
        if (sdp_it == data.end() || !sdp_it->is_string()) co_return;
        std::string sdp = sdp_it->get<std::string>();
        if (auto sum = answer_video_summary(sdp))
            ZR_INFO(TARGET, "answer m=video{} | {}", sum->first_line, sum->details);
        bool accepted = false;
        if (s->rtp_path) {
            accepted = answer_accepts_high_profile_h264(sdp);
            if (!accepted) {
                bool moved = s->rtp_path->move(RtpPath::awaiting_answer, RtpPath::data_channel) ||
                             s->rtp_path->move(RtpPath::rtp_trial, RtpPath::data_channel);
                if (moved && s->keyframe_request) s->keyframe_request->store(true);
                // Only a path that now runs over the data channel gives up the track: an answer
                // to an ICE-restart offer must not take the video from a path already on RTP.
                if (s->rtp_sender && s->rtp_path->get() == RtpPath::data_channel) s->rtp_sender->detach();
                ZR_WARN(TARGET, "answer rejected/inactivated compatible High-profile H.264 RTP; selecting SCTP video");
            }
        }
        auto guard = co_await s->pending_candidates->lock.lock();
        webrtc::SessionDescription desc{webrtc::SdpType::answer, sdp};
        auto applied = co_await s->peer->set_remote_description(std::move(desc));
        if (!applied) {
            ZR_ERROR(TARGET, "answer: {}", applied.error().text());
            co_return;
        }
        if (s->rtp_path && accepted) {
            s->rtp_path->move(RtpPath::awaiting_answer, RtpPath::rtp_trial);
            switch (s->rtp_path->get()) {
                case RtpPath::rtp_trial:
                    ZR_INFO(TARGET, "answer accepted High-profile H.264 packetization-mode=1; probing RTP binding");
                    break;
                case RtpPath::data_channel:
                    ZR_INFO(TARGET, "answer accepted RTP, but the local RTP track is unavailable; keeping SCTP video");
                    break;
                default:
                    break;
            }
        }
        std::vector<webrtc::IceCandidate> queued;
        queued.swap(s->pending_candidates->list);
        for (auto& c : queued)
            if (auto r = s->peer->add_remote_candidate(c); !r)
                ZR_WARN(TARGET, "discarding queued remote ICE candidate: {}", r.error().text());
        co_return;
    }
    if (*kind == "ice") {
        auto cand_it = data.find("candidate");
        if (cand_it == data.end()) co_return;
        webrtc::IceCandidate c;
        if (cand_it->is_string()) c.candidate = cand_it->get<std::string>();
        if (auto mid = data.find("sdpMid"); mid != data.end() && mid->is_string()) c.sdp_mid = mid->get<std::string>();
        if (auto idx = data.find("sdpMLineIndex"); idx != data.end() && idx->is_number_integer()) {
            if (idx->is_number_unsigned() || idx->get<int64_t>() >= 0)
                c.sdp_mline_index = static_cast<uint16_t>(idx->get<uint64_t>() & 0xFFFF);
        }
        auto guard = co_await s->pending_candidates->lock.lock();
        if (!s->peer->remote_description()) {
            s->pending_candidates->list.push_back(std::move(c));
            co_return;
        }
        auto r = s->peer->add_remote_candidate(c);
        guard.release();
        if (!r) ZR_WARN(TARGET, "ice: {}", r.error().text());
    }
}

asio::awaitable<void> handle_peer_gone(SessionDispatch d, ServerMsg::PeerGone m) {
    ZR_INFO(TARGET, "peer gone: {}", m.session);
    auto s = d.sessions->take(m.session);
    if (!s) close_session_receipt(m.session);
    if (d.sessions->empty()) (void)reset_all_pipelines();
    if (s) end_session_detached(std::move(s), true);
    co_return;
}

}  // namespace zr

namespace zr {

SessionDispatch LiveSessionHandler::with(DispatchContext& ctx) const {
    SessionDispatch d;
    d.writer = ctx.writer;
    d.sessions = sessions_;
    d.pending = ctx.pending;
    d.approval_required = ctx.approval_required;
    d.mayday = ctx.mayday_mode;
    d.local_stop = ctx.local_stop_flag;
    return d;
}

asio::awaitable<void> LiveSessionHandler::incoming(ServerMsg::Incoming msg, DispatchContext& ctx) {
    auto d = with(ctx);
    co_await handle_incoming(d, msg);
}

asio::awaitable<void> LiveSessionHandler::signal(ServerMsg::Signal msg, DispatchContext& ctx) {
    auto d = with(ctx);
    co_await handle_signal(d, msg);
}

asio::awaitable<void> LiveSessionHandler::peer_gone(ServerMsg::PeerGone msg, DispatchContext& ctx) {
    auto d = with(ctx);
    co_await handle_peer_gone(d, msg);
}

void install_session_handler() {
    install_video_hooks();
    install_control_hooks();
    set_session_handler_factory([] { return std::make_shared<LiveSessionHandler>(); });
}

}  // namespace zr
