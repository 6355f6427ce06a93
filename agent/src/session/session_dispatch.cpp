#include "session/session_dispatch.hpp"

// g++ 12 misreads the sized delete of asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <mutex>

#include "session/answer_check.hpp"
#include "session/capabilities.hpp"
#include "session/negotiation.hpp"
#include "session/receipt.hpp"
#include "session/scopes.hpp"
#include "session/session_end.hpp"
#include "session/session_hooks.hpp"
#include "util/error_chain.hpp"
#include "util/logging.hpp"
#include "util/numbers.hpp"
#include "util/runtime.hpp"
#include "util/stdout_lines.hpp"
#include "video/display_registry.hpp"
#include "video/video_pipeline.hpp"
#include "webrtc/peer_connection.hpp"

namespace zr {
namespace asio = boost::asio;
namespace {

constexpr const char* LOG = "zr_agent";

std::optional<std::vector<std::string>> display_ids_for_match(
    const std::optional<std::string>& monitor_id) {
    if (!monitor_id) return std::nullopt;
    std::vector<std::string> ids;
    for (auto& d : list_displays()) ids.push_back(d.stable_id);
    return ids;
}

// Both values the same array of "view" or "view","control" (control only when allowed).
bool scopes_match(const std::optional<json>& a, const std::optional<json>& b,
                  bool control_allowed) {
    return mayday::same_scopes(a, b,
                               control_allowed ? mayday::Access::control : mayday::Access::view);
}

asio::awaitable<void> bye(const SessionDispatch& d, const std::string& session) {
    (void)co_await send_bye(d.writer, session);
}

bool flag(const SharedFlag& f) {
    return f && f->load();
}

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

// Every connection's live sessions with its writer, for the ends at a stop signal.
struct ExitBook {
    std::mutex mu;
    std::vector<std::pair<std::weak_ptr<SessionRegistry>, SignalingWriter>> entries;
};

ExitBook& exit_book() {
    // Never destroyed: a runtime thread may still end sessions while the process's statics go.
    static ExitBook* book = new ExitBook;
    return *book;
}

void remember_for_exit(const std::shared_ptr<SessionRegistry>& sessions,
                       const SignalingWriter& writer) {
    auto& book = exit_book();
    std::lock_guard lk(book.mu);
    std::erase_if(book.entries, [](const auto& e) { return e.first.expired(); });
    for (auto& e : book.entries)
        if (e.first.lock() == sessions) {
            e.second = writer;
            return;
        }
    book.entries.emplace_back(sessions, writer);
}

using EndedSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

asio::awaitable<void> end_for_exit(std::shared_ptr<LiveSession> s, SignalingWriter writer,
                                   std::shared_ptr<EndedSignal> ended) {
    std::string id = s->session_id;
    (void)co_await send_bye(writer, id);
    close_session_receipt(id);
    bool lock = s->screen_session && !s->life->lock_settled.exchange(true);
    co_await close_peer_and_lock_task(std::move(s), lock);
    ended->try_send(boost::system::error_code{});
}

}  // namespace

asio::awaitable<void> end_sessions_for_exit(std::chrono::milliseconds limit) {
    std::vector<std::pair<std::shared_ptr<LiveSession>, SignalingWriter>> all;
    {
        auto& book = exit_book();
        std::lock_guard lk(book.mu);
        for (auto& [weak, writer] : book.entries)
            if (auto sessions = weak.lock())
                for (auto& s : sessions->take_all()) all.emplace_back(std::move(s), writer);
    }
    if (all.empty()) co_return;
    ZR_INFO(LOG, "ending {} session(s)", all.size());
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<EndedSignal>(ex, all.size());
    for (auto& [s, writer] : all)
        asio::co_spawn(ex, end_for_exit(s, writer, ended), asio::detached);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(ex, limit);
    for (size_t n = 0; n < all.size(); ++n) {
        auto r = co_await (ended->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) {
            ZR_WARN(LOG, "{} session(s) did not finish ending within {} ms", all.size() - n,
                    limit.count());
            co_return;
        }
    }
}

void end_all_sessions(SessionRegistry& sessions) {
    broadcast_end_session();
    (void)reset_all_pipelines();
    for (auto& s : sessions.take_all()) end_session_detached(std::move(s), false);
}

bool valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_SESSION_ID_BYTES) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        auto c = static_cast<unsigned char>(id[i]);
        if (c <= 0x20 || c == 0x7F) return false;
        auto next = [&](size_t k) {
            return i + k < id.size() ? static_cast<unsigned char>(id[i + k]) : 0;
        };
        if (c == 0xC2 && (next(1) <= 0x9F || next(1) == 0xA0)) return false;  // C1 controls, NBSP
        if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return false;
    }
    return true;
}

namespace {

// A place among the starting sessions of one kind (already counted), given back when the start
// ends either way.
class StartingSlot {
  public:
    explicit StartingSlot(std::atomic<size_t>* n) : n_(n) {}
    ~StartingSlot() {
        if (n_) n_->fetch_sub(1);
    }
    StartingSlot(const StartingSlot&) = delete;
    StartingSlot& operator=(const StartingSlot&) = delete;

  private:
    std::atomic<size_t>* n_;
};

// The steps after the checks: approval when `ask`, then the start under the connection's
// ordering lock. `slot` holds the session's place until the start ends.
asio::awaitable<void> start_session(SessionDispatch d, ServerMsg::Incoming m, uint64_t index,
                                    SessionCapabilities caps, bool ask,
                                    [[maybe_unused]] std::shared_ptr<StartingSlot> slot) {
    const std::string& id = m.session;
    bool files_mode = m.mode == "files";
    if (ask) {
        bool approved = co_await ask_approval(d, id);
        if (!approved) {
            ZR_INFO(LOG, "session {}: connection not approved", id);
            co_await bye(d, id);
            co_return;
        }
    }
    // From here on the session messages of this connection wait for the start to finish, so a
    // viewer's answer never arrives before its session is in the map.
    AsyncLock::Guard ordered;
    if (d.gate) ordered = co_await d.gate->lock.lock();
    if (d.mayday && flag(d.local_stop)) {
        ZR_INFO(LOG, "session {}: refusing startup after local MAYDAY Stop", id);
        co_await bye(d, id);
        co_return;
    }
    if (!files_mode) {
        auto res = m.res ? parse_resolution(*m.res) : std::nullopt;
        uint32_t w = res ? res->first : 0, h = res ? res->second : 0;
        ZR_INFO(LOG, "session {}: pre-connect monitor {} res {}x{}", id, index, w, h);
        if (auto r = request_display_resolution(index, w, h); !r) {
            ZR_ERROR(LOG, "failed to start session: {}", error_chain(r.error()));
            co_await bye(d, id);
            co_return;
        }
    }
    // A repeated session id ends the session kept under it first, with its paragraph, so the
    // new session's receipt record is its own.
    if (auto old = d.sessions->take(id)) end_session_detached(std::move(old), false);
    auto live = co_await negotiate_session(id, caps, m.ice_servers, d.writer, m.mode, index);
    if (!live) {
        ZR_ERROR(LOG, "failed to start session: {}", error_chain(live.error()));
        drop_pre_connect_size(index);
        // The viewer would otherwise wait for an offer that never comes.
        co_await bye(d, id);
        co_return;
    }
    if (auto old = d.sessions->insert(id, *live)) end_session_detached(std::move(old), false);
    if (d.mayday && flag(d.local_stop)) {
        // Stopped while this one negotiated: the run's teardown must wait for its close too.
        if (d.end_after_stop)
            d.end_after_stop(*d.sessions);
        else
            end_all_sessions(*d.sessions);
        co_await bye(d, id);
    }
}

}  // namespace

asio::awaitable<void> handle_incoming(SessionDispatch d, ServerMsg::Incoming m) {
    const std::string& id = m.session;
    ZR_INFO(LOG, "incoming session {} (mode {})", id, m.mode);
    if (!valid_session_id(id)) {
        ZR_WARN(LOG,
                "session {}: refusing a session id that is empty, longer than {} bytes or holds a "
                "blank or control character",
                id, MAX_SESSION_ID_BYTES);
        co_await bye(d, id);
        co_return;
    }
    if (d.mayday && flag(d.local_stop)) {
        ZR_INFO(LOG, "session {}: refusing Incoming after local MAYDAY Stop", id);
        co_await bye(d, id);
        co_return;
    }
    if (d.mayday && !scopes_match(m.capabilities, m.scopes, true) &&
        !scopes_match(m.capabilities, m.scopes, false)) {
        ZR_WARN(LOG, "session {}: refusing MAYDAY authority outside view/control", id);
        co_await bye(d, id);
        co_return;
    }
    bool unattended = allows_unattended(m.scopes ? m.scopes : m.capabilities);
    SessionCapabilities caps =
        d.mayday ? scopes_grant_control(m.scopes) : granted_capabilities(m.capabilities);
    bool files_mode = m.mode == "files";
    if (files_mode ? !caps.files : !caps.view) {
        ZR_WARN(LOG, "session {}: refusing {} session outside its granted capabilities", id,
                m.mode);
        co_await bye(d, id);
        co_return;
    }
    auto index = mayday::find_display_index(
        m.monitor.value_or(0), m.monitor_id,
        display_ids_for_match(m.monitor_id).value_or(std::vector<std::string>{}));
    if (!index) {
        ZR_WARN(LOG,
                "session {}: exact display identity {} is not present; refusing index fallback", id,
                m.monitor_id.value_or(""));
        co_await bye(d, id);
        co_return;
    }
    // Every index names a video pipeline and its threads: only displays that exist get one.
    // Index 0 stays when no display could be listed (the capture then takes the whole screen).
    if (!files_mode && *index >= std::max<size_t>(list_displays().size(), 1)) {
        ZR_WARN(LOG, "session {}: monitor {} is not present; refusing", id, *index);
        co_await bye(d, id);
        co_return;
    }
    std::atomic<size_t>* starting = nullptr;
    if (d.gate) {
        size_t most = files_mode ? MAX_FILES_SESSIONS : MAX_SCREEN_SESSIONS;
        auto& count = files_mode ? d.gate->starting_files : d.gate->starting_screen;
        bool full;
        {
            std::lock_guard lk(d.gate->count_mu);
            // A repeated id replaces its session and takes no new place.
            bool replaces = d.sessions->find(id) != nullptr;
            full = !replaces && d.sessions->count(!files_mode) + count.load() >= most;
            if (!full) {
                count.fetch_add(1);
                starting = &count;
            }
        }
        if (full) {
            ZR_WARN(LOG, "session {}: refusing: {} {} sessions are already live or starting", id,
                    most, files_mode ? "files" : "screen");
            co_await bye(d, id);
            co_return;
        }
    }
    auto slot = std::make_shared<StartingSlot>(starting);
    bool ask = !d.mayday &&
               (flag(d.approval_required) || m.require_approval.value_or(false) || !unattended);
    if (ask && d.gate) {
        // The local user may take 45 s: the connection's other messages go on meanwhile.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            start_session(std::move(d), std::move(m), *index, caps, ask, std::move(slot)),
            asio::detached);
        co_return;
    }
    co_await start_session(std::move(d), std::move(m), *index, caps, ask, std::move(slot));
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
            ZR_INFO(LOG, "answer m=video{} | {}", sum->first_line, sum->details);
        bool accepted = false;
        if (s->rtp_path) {
            accepted = answer_accepts_high_profile_h264(sdp);
            if (!accepted) {
                bool moved = s->rtp_path->move(RtpPath::awaiting_answer, RtpPath::data_channel) ||
                             s->rtp_path->move(RtpPath::rtp_trial, RtpPath::data_channel);
                // A path that changes wants its keyframe on the next tick, not after the
                // request rate limit.
                if (moved && s->pipeline) request_join_keyframe(*s->pipeline);
                // Only a path that now runs over the data channel gives up the track: an answer
                // to an ICE-restart offer must not take the video from a path already on RTP.
                if (s->rtp_sender && s->rtp_path->get() == RtpPath::data_channel)
                    s->rtp_sender->detach();
                ZR_WARN(LOG,
                        "answer rejected/inactivated compatible High-profile H.264 RTP; selecting "
                        "SCTP video");
            }
        }
        auto guard = co_await s->pending_candidates->lock.lock();
        webrtc::SessionDescription desc{webrtc::SdpType::answer, sdp};
        auto applied = co_await s->peer->set_remote_description(std::move(desc));
        if (!applied) {
            ZR_ERROR(LOG, "answer: {}", applied.error().text());
            co_return;
        }
        if (s->rtp_path && accepted) {
            s->rtp_path->move(RtpPath::awaiting_answer, RtpPath::rtp_trial);
            switch (s->rtp_path->get()) {
                case RtpPath::rtp_trial:
                    ZR_INFO(LOG,
                            "answer accepted High-profile H.264 packetization-mode=1; probing RTP "
                            "binding");
                    break;
                case RtpPath::data_channel:
                    ZR_INFO(LOG,
                            "answer accepted RTP, but the local RTP track is unavailable; keeping "
                            "SCTP video");
                    break;
                default:
                    break;
            }
        }
        std::vector<webrtc::IceCandidate> queued;
        queued.swap(s->pending_candidates->list);
        for (auto& c : queued)
            if (auto r = s->peer->add_remote_candidate(c); !r)
                ZR_WARN(LOG, "discarding queued remote ICE candidate: {}", r.error().text());
        co_return;
    }
    if (*kind == "ice") {
        auto cand_it = data.find("candidate");
        if (cand_it == data.end()) co_return;
        webrtc::IceCandidate c;
        if (cand_it->is_string()) c.candidate = cand_it->get<std::string>();
        if (auto mid = data.find("sdpMid"); mid != data.end() && mid->is_string())
            c.sdp_mid = mid->get<std::string>();
        if (auto idx = data.find("sdpMLineIndex"); idx != data.end() && idx->is_number_integer()) {
            if (idx->is_number_unsigned() || idx->get<int64_t>() >= 0)
                c.sdp_mline_index = static_cast<uint16_t>(idx->get<uint64_t>() & 0xFFFF);
        }
        if (c.candidate.size() > MAX_CANDIDATE_BYTES) {
            ZR_WARN(LOG, "session {}: dropping a remote ICE candidate of {} bytes (the most is {})",
                    m.session, c.candidate.size(), MAX_CANDIDATE_BYTES);
            co_return;
        }
        auto guard = co_await s->pending_candidates->lock.lock();
        if (!s->peer->remote_description()) {
            if (s->pending_candidates->list.size() >= MAX_QUEUED_CANDIDATES) {
                ZR_WARN(
                    LOG,
                    "session {}: dropping a remote ICE candidate: {} wait for the answer already",
                    m.session, MAX_QUEUED_CANDIDATES);
                co_return;
            }
            s->pending_candidates->list.push_back(std::move(c));
            co_return;
        }
        auto r = s->peer->add_remote_candidate(c);
        guard.release();
        if (!r) ZR_WARN(LOG, "ice: {}", r.error().text());
    }
}

asio::awaitable<void> handle_peer_gone(SessionDispatch d, ServerMsg::PeerGone m) {
    ZR_INFO(LOG, "peer gone: {}", m.session);
    // A viewer that left while its approval waits is not asked for any longer.
    if (d.pending) d.pending->answer(m.session, false);
    auto s = d.sessions->take(m.session);
    if (!s) close_session_receipt(m.session);
    if (d.sessions->empty()) (void)reset_all_pipelines();
    if (s) end_session_detached(std::move(s), true);
    co_return;
}

}  // namespace zr

namespace zr {

LiveSessionHandler::LiveSessionHandler()
    : sessions_(std::make_shared<SessionRegistry>()),
      gate_(std::make_shared<SessionGate>(AsyncLock(Runtime::current()->io().get_executor()))) {}

SessionDispatch LiveSessionHandler::with(DispatchContext& ctx) const {
    SessionDispatch d;
    d.writer = ctx.writer;
    d.sessions = sessions_;
    d.pending = ctx.pending;
    d.approval_required = ctx.approval_required;
    d.mayday = ctx.mayday_mode;
    d.local_stop = ctx.local_stop_flag;
    d.end_after_stop = ctx.end_sessions_after_stop;
    d.gate = gate_;
    remember_for_exit(sessions_, ctx.writer);
    return d;
}

asio::awaitable<void> LiveSessionHandler::incoming(ServerMsg::Incoming msg, DispatchContext& ctx) {
    auto d = with(ctx);
    co_await handle_incoming(d, msg);
}

asio::awaitable<void> LiveSessionHandler::signal(ServerMsg::Signal msg, DispatchContext& ctx) {
    auto d = with(ctx);
    auto ordered = co_await d.gate->lock.lock();
    co_await handle_signal(d, msg);
}

asio::awaitable<void> LiveSessionHandler::peer_gone(ServerMsg::PeerGone msg, DispatchContext& ctx) {
    auto d = with(ctx);
    auto ordered = co_await d.gate->lock.lock();
    co_await handle_peer_gone(d, msg);
}

void install_session_handler() {
    install_video_hooks();
    set_session_handler_factory([] { return std::make_shared<LiveSessionHandler>(); });
}

}  // namespace zr
