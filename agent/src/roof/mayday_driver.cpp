// The support invitation's driver: one invitation from start to end. It owns every decision
// about when a line is printed and when the connection is dropped; the messages, checks and
// line formats live beside it.
#include "roof/mayday_driver.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>

#include "control/control_hooks.hpp"
#include "core/url.hpp"
#include "mayday/approval_book.hpp"
#include "mayday/bridge_lines.hpp"
#include "mayday/orphan_watchdog.hpp"
#include "mayday/teardown.hpp"
#include "roof/dispatcher.hpp"
#include "roof/mayday_events.hpp"
#include "session/session_dispatch.hpp"
#include "util/clock.hpp"
#include "util/logging.hpp"
#include "util/runtime.hpp"
#include "webrtc/peer_connection.hpp"

// g++ 12 misreads the sized delete of asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zr::mayday {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
constexpr const char* LOG = "zr_agent::mayday";

constexpr milliseconds INITIAL_BACKOFF{500};
constexpr milliseconds MAX_BACKOFF{10000};
constexpr milliseconds REGISTRATION_TIMEOUT{10000};
constexpr milliseconds CONTROL_ACK_TIMEOUT{8000};
// Longest delay a service may ask for before the next attempt.
constexpr uint64_t MAX_RETRY_AFTER_S = 30;
// Close tasks get this long before a reconnect.
constexpr milliseconds RECONNECT_CLOSE_WAIT{2000};

std::mutex g_resume_mu;
MaydayResume g_resume;

MaydayResume resume_copy() {
    std::lock_guard lk(g_resume_mu);
    return g_resume;
}
void resume_set(MaydayResume r) {
    std::lock_guard lk(g_resume_mu);
    g_resume = std::move(r);
}

bool contains_no_longer_active(const std::string& message) {
    return mentions_no_longer_active(message, true, std::nullopt, std::nullopt);
}

using Event = MaydayEvent;

enum class Next { stay, lose, end };

class MaydayRun {
  public:
    MaydayRun(Access access, std::string url, std::string prefix)
        : access_(access), url_(std::move(url)), prefix_(std::move(prefix)) {}

    asio::awaitable<Result<>> run();

  private:
    // --- the run's state
    Access access_;
    std::string url_;
    std::string prefix_;
    std::shared_ptr<LiveSessionHandler> handler_ = std::make_shared<LiveSessionHandler>();
    CloseTaskList close_tasks_;
    std::shared_ptr<PendingApprovals> pending_ = std::make_shared<PendingApprovals>();
    SharedFlag approval_required_ = std::make_shared<std::atomic<bool>>(false);
    SharedFlag local_stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ControlQueue> controls_ = std::make_shared<ControlQueue>();
    std::shared_ptr<DecisionQueue> decisions_ = std::make_shared<DecisionQueue>();
    bool controls_open_ = true;
    bool decisions_open_ = true;
    std::optional<SignalingConnection> conn_;
    bool registered_ = false;
    std::optional<MaydayControl> in_flight_;
    std::optional<MaydayControl> pending_control_;
    bool preempted_rotate_ = false;
    uint64_t invite_expiry_ = 0;
    milliseconds backoff_ = INITIAL_BACKOFF;
    milliseconds retry_delay_{0};
    Clock::time_point registration_deadline_ = Clock::time_point::max();
    Clock::time_point ack_deadline_ = Clock::time_point::max();
    ApprovalBook book_;
    std::minstd_rand rng_{std::random_device{}()};

    bool stopping() const { return local_stop_->load(); }
    bool revoke_underway() const {
        return in_flight_ == MaydayControl::revoke || pending_control_ == MaydayControl::revoke;
    }
    SessionRegistry& registry() { return *handler_->registry(); }
    DispatchContext context() {
        DispatchContext ctx;
        ctx.writer = conn_->writer;
        ctx.sessions = handler_;
        ctx.pending = pending_;
        ctx.approval_required = approval_required_;
        ctx.local_stop_flag = local_stop_;
        ctx.mayday_mode = true;
        // Runs inside dispatch(), which this run awaits: the list is not touched concurrently.
        ctx.end_sessions_after_stop = [this](SessionRegistry& sessions) {
            end_all_sessions(sessions, close_tasks_);
        };
        return ctx;
    }

    void start_helpers();
    asio::awaitable<bool> connect_and_register();
    asio::awaitable<Next> main_loop();
    asio::awaitable<Event> next_event();
    asio::awaitable<Next> on_message(ServerMsg msg);
    asio::awaitable<Next> on_registered(ServerMsg msg);
    asio::awaitable<Next> on_error(const ServerMsg::Error& e);
    asio::awaitable<Next> on_decision(const MaydayDecision& d);
    asio::awaitable<Next> on_control(MaydayControl c);
    asio::awaitable<Next> send_pending_control();
    Next on_ack_timeout();
    Next fail_closed_early();
    void set_retry_delay(std::optional<uint64_t> retry_after);
    void connection_lost();
    asio::awaitable<void> reconnect_wait();
    void double_backoff() { backoff_ = std::min(backoff_ * 2, MAX_BACKOFF); }
    asio::awaitable<void> dispatch(ServerMsg msg) {
        auto ctx = context();
        co_await dispatch_server_message(std::move(msg), ctx);
    }
};

void MaydayRun::start_helpers() {
    auto ex = Runtime::current()->io().get_executor();
    QueueSender<MaydayControl> control(controls_);
    QueueSender<MaydayDecision> decisions(decisions_);
    if (auto handoff = start_orphan_watchdog("mayday"))
        asio::co_spawn(ex, revoke_on_app_exit(*handoff, local_stop_, control), asio::detached);
    auto c = std::make_shared<MaydayControls>(MaydayControls{control, decisions, local_stop_});
    asio::co_spawn(ex, ui_bridge_command_reader(pending_, std::move(c)), asio::detached);
    // The run keeps no sender: each queue closes when its producers are gone.
}

asio::awaitable<Result<>> MaydayRun::run() {
    start_helpers();
    for (;;) {
        if (co_await connect_and_register()) {
            Next next = co_await main_loop();
            if (next == Next::end) {
                auto done = co_await mayday_teardown(registry(), close_tasks_);
                conn_.reset();
                co_return done;
            }
            connection_lost();
        }
        co_await reconnect_wait();
    }
}

asio::awaitable<bool> MaydayRun::connect_and_register() {
    retry_delay_ = milliseconds(0);
    auto c = co_await connect_signaling(url_);
    if (!c) {
        ZR_WARN(LOG, "MAYDAY connect failed: {} — retrying", c.error().text());
        co_return false;
    }
    conn_ = std::move(*c);
    auto sent =
        co_await signaling_send(conn_->writer, build_mayday_registration(resume_copy(), access_));
    if (!sent) {
        ZR_WARN(LOG, "MAYDAY registration send failed: {}", sent.error().text());
        ZR_WARN(LOG, "MAYDAY signaling connection lost — reconnecting");
        conn_.reset();
        co_return false;
    }
    registered_ = false;
    in_flight_.reset();
    preempted_rotate_ = false;
    book_.reset_requests();
    invite_expiry_ = 0;
    registration_deadline_ = Clock::now() + REGISTRATION_TIMEOUT;
    ack_deadline_ = Clock::time_point::max();
    co_return true;
}

asio::awaitable<Next> MaydayRun::main_loop() {
    for (;;) {
        if (stopping()) pending_control_ = MaydayControl::revoke;
        if (registered_ && !in_flight_ && pending_control_) {
            if (co_await send_pending_control() == Next::lose) co_return Next::lose;
        }
        Event e = co_await next_event();
        Next next = Next::stay;
        switch (e.kind) {
            case Event::msg:
                next = co_await on_message(std::move(*e.message));
                break;
            case Event::inbox_end:
                next = Next::lose;
                break;
            case Event::decision:
                next = co_await on_decision(*e.dec);
                break;
            case Event::decisions_closed:
                decisions_open_ = false;
                break;
            case Event::control:
                next = co_await on_control(*e.ctl);
                break;
            case Event::controls_closed:
                controls_open_ = false;
                break;
            case Event::reg_timeout:
                ZR_WARN(LOG, "MAYDAY registration timed out");
                emit_mayday_error("registration-timeout",
                                  "The support server did not finish creating an invitation.",
                                  std::nullopt, false);
                next = Next::lose;
                break;
            case Event::ack_timeout:
                next = on_ack_timeout();
                break;
        }
        if (next != Next::stay) co_return next;
    }
}

asio::awaitable<Event> MaydayRun::next_event() {
    MaydayEventSources sources;
    sources.inbox = conn_->inbox;
    if (decisions_open_) sources.decisions = decisions_;
    if (controls_open_) sources.controls = controls_;
    if (!registered_) sources.registration_deadline = registration_deadline_;
    if (in_flight_) sources.ack_deadline = ack_deadline_;
    co_return co_await next_mayday_event(sources, rng_);
}

Next MaydayRun::fail_closed_early() {
    ZR_ERROR(LOG, "MAYDAY server sent session data before a valid registration");
    emit_mayday_error("invalid-registration", "The support connection could not be verified.",
                      std::nullopt, false);
    return Next::lose;
}

asio::awaitable<Next> MaydayRun::on_message(ServerMsg msg) {
    if (msg.is<ServerMsg::Registered>()) co_return co_await on_registered(std::move(msg));
    if (auto* e = msg.get<ServerMsg::Error>()) co_return co_await on_error(*e);
    if (msg.is<ServerMsg::MaydayRevoked>()) {
        resume_set({});
        book_.end_active("You ended this MAYDAY session.");
        co_return Next::end;
    }
    if (auto* c = msg.get<ServerMsg::MaydayApprovalCancelled>()) {
        book_.on_cancelled(*c);
        co_return Next::stay;
    }
    if (auto* a = msg.get<ServerMsg::MaydayApprovalRequest>()) {
        if (!registered_) co_return Next::lose;
        if (revoke_underway() || stopping()) co_return Next::stay;
        if (book_.on_request(*a, unix_time_ms(), invite_expiry_, access_)) co_return Next::stay;
        // The table of bridge lines says the invitation still stands here.
        emit_mayday_error("invalid-approval-request",
                          "The support server returned an invalid approval request.", std::nullopt,
                          true);
        co_return Next::lose;
    }
    if (auto* in = msg.get<ServerMsg::Incoming>()) {
        bool allowed = same_scopes(in->capabilities, in->scopes, access_);
        if (!allowed) ZR_WARN(LOG, "MAYDAY rejected a message outside the view/control allowlist");
        std::optional<SessionGrant> grant;
        if (allowed && registered_)
            grant = book_.admit(*in, unix_time_ms(), access_, revoke_underway() || stopping());
        if (!grant) {
            (void)co_await send_bye(conn_->writer, in->session);
            // Session data before the invitation is verified: the connection is not trusted.
            co_return registered_ ? Next::stay : fail_closed_early();
        }
        std::string session = in->session;
        co_await dispatch(std::move(msg));
        book_.after_dispatch(grant, registry().find(session) != nullptr);
        co_return Next::stay;
    }
    bool allowed =
        msg.is<ServerMsg::Prefs>() || msg.is<ServerMsg::Signal>() || msg.is<ServerMsg::PeerGone>();
    if (!allowed) ZR_WARN(LOG, "MAYDAY rejected a message outside the view/control allowlist");
    if (!registered_) co_return fail_closed_early();
    if (!allowed) co_return Next::stay;
    if (auto* g = msg.get<ServerMsg::PeerGone>()) book_.on_peer_gone(*g);
    co_await dispatch(std::move(msg));
    book_.after_dispatch(std::nullopt, false);
    co_return Next::stay;
}

asio::awaitable<Next> MaydayRun::on_registered(ServerMsg msg) {
    auto invite = validate_mayday_registration(msg, unix_time_ms(), prefix_, access_);
    if (!invite) {
        ZR_ERROR(LOG, "MAYDAY server returned an invalid registration; reconnecting fail-closed");
        resume_set({});
        emit_mayday_error("invalid-registration",
                          "The support server returned an invalid invitation.", std::nullopt,
                          false);
        co_return Next::lose;
    }
    bool rotated = invite->scan_token != resume_copy().scan_token;
    if (in_flight_ == MaydayControl::rotate) {
        in_flight_.reset();
    } else if (in_flight_ == MaydayControl::revoke) {
        if (preempted_rotate_)
            preempted_rotate_ = false;
        else if (pending_control_ == MaydayControl::rotate && rotated)
            pending_control_.reset();
    } else if (pending_control_ == MaydayControl::rotate && rotated) {
        pending_control_.reset();
    }
    resume_set({invite->code, invite->scan_token, invite->resume_token});
    invite_expiry_ = invite->expires_at;
    registered_ = true;
    backoff_ = INITIAL_BACKOFF;
    if (!revoke_underway() && !stopping()) emit_mayday_invite(*invite);
    co_await dispatch(std::move(msg));
    co_return Next::stay;
}

void MaydayRun::set_retry_delay(std::optional<uint64_t> retry_after) {
    uint64_t s = retry_after ? std::min(*retry_after, MAX_RETRY_AFTER_S) : 1;
    retry_delay_ = milliseconds(s * 1000);
}

asio::awaitable<Next> MaydayRun::on_error(const ServerMsg::Error& e) {
    if (in_flight_ == MaydayControl::revoke && preempted_rotate_) {
        // The answer to the Rotate that the Revoke overtook.
        preempted_rotate_ = false;
        co_return Next::stay;
    }
    bool terminal = mentions_no_longer_active(e.message, stopping(), in_flight_, pending_control_);
    auto remembered = in_flight_;
    in_flight_.reset();
    bool gone = contains_no_longer_active(e.message);
    bool limit = e.code == "mayday-limit";
    bool capacity = e.code == "mayday-capacity";
    bool invite_active = limit && e.invite_active.value_or(false) && registered_ && !gone &&
                         !stopping() && pending_control_ != MaydayControl::revoke;
    emit_mayday_error(e.code, e.message, e.retry_after, invite_active);
    if (gone || capacity || (limit && !registered_)) resume_set({});
    if (terminal) co_return Next::end;
    if (remembered == MaydayControl::revoke) {
        pending_control_ = MaydayControl::revoke;
        set_retry_delay(e.retry_after);
        co_return Next::lose;
    }
    if (gone || capacity) {
        registered_ = false;
        co_return Next::lose;
    }
    if (registered_) co_return Next::stay;
    set_retry_delay(e.retry_after);
    co_return Next::lose;
}

asio::awaitable<Next> MaydayRun::on_decision(const MaydayDecision& d) {
    auto plan = book_.plan_decision(d, unix_time_ms(), access_);
    if (!plan) co_return Next::stay;
    auto sent =
        co_await send_approval_decision(conn_->writer, plan->approval.request_id,
                                        plan->approval.approval_nonce, plan->view, plan->control);
    book_.finish_decision(*plan, sent.has_value());
    if (!sent && plan->kind != DecisionPlan::Kind::expired) co_return Next::lose;
    co_return Next::stay;
}

asio::awaitable<Next> MaydayRun::on_control(MaydayControl c) {
    if (c == MaydayControl::rotate) {
        if (in_flight_ != MaydayControl::rotate && !pending_control_)
            pending_control_ = MaydayControl::rotate;
        co_return Next::stay;
    }
    book_.cancel_on_revoke();
    local_stop_->store(true);
    end_all_sessions(registry(), close_tasks_);
    if (in_flight_ == MaydayControl::rotate) {
        auto sent = co_await send_mayday_control(conn_->writer, MaydayControl::revoke);
        if (!sent) {
            ZR_WARN(LOG, "MAYDAY preempting revoke send failed: {}", sent.error().text());
            in_flight_.reset();
            pending_control_ = MaydayControl::revoke;
            co_return Next::lose;
        }
        in_flight_ = MaydayControl::revoke;
        preempted_rotate_ = true;
        ack_deadline_ = Clock::now() + CONTROL_ACK_TIMEOUT;
    } else if (in_flight_ != MaydayControl::revoke) {
        pending_control_ = MaydayControl::revoke;
    }
    co_return Next::stay;
}

asio::awaitable<Next> MaydayRun::send_pending_control() {
    MaydayControl c = *pending_control_;
    pending_control_.reset();
    auto sent = co_await send_mayday_control(conn_->writer, c);
    if (!sent) {
        ZR_WARN(LOG, "MAYDAY control send failed: {}", sent.error().text());
        if (c == MaydayControl::revoke || !pending_control_) pending_control_ = c;
        co_return Next::lose;
    }
    in_flight_ = c;
    preempted_rotate_ = false;
    ack_deadline_ = Clock::now() + CONTROL_ACK_TIMEOUT;
    co_return Next::stay;
}

Next MaydayRun::on_ack_timeout() {
    MaydayControl c = *in_flight_;
    in_flight_.reset();
    if (c == MaydayControl::revoke || !pending_control_) pending_control_ = c;
    ZR_WARN(LOG, "MAYDAY {} acknowledgement timed out", control_name(c));
    if (c == MaydayControl::rotate)
        emit_mayday_error("rotation-uncertain",
                          "Confirming whether the new support invitation was created.",
                          std::nullopt, false);
    return Next::lose;
}

void MaydayRun::connection_lost() {
    book_.cancel_on_disconnect();
    if (in_flight_ == MaydayControl::rotate) {
        emit_mayday_error("rotation-uncertain",
                          "Confirming whether the new support invitation was created.",
                          std::nullopt, false);
        if (!pending_control_) pending_control_ = MaydayControl::rotate;
    } else if (in_flight_ == MaydayControl::revoke) {
        pending_control_ = MaydayControl::revoke;
    }
    in_flight_.reset();
    ZR_WARN(LOG, "MAYDAY signaling connection lost — reconnecting");
    conn_.reset();
}

asio::awaitable<void> MaydayRun::reconnect_wait() {
    end_all_sessions(registry(), close_tasks_);
    (void)co_await await_close_tasks(RECONNECT_CLOSE_WAIT, close_tasks_);
    book_.end_active("The connection was interrupted.");
    emit_bare_line("ZR_MAYDAY_RECONNECTING");
    auto until = Clock::now() + std::max(backoff_, retry_delay_);
    for (;;) {
        MaydayEventSources sources;
        if (controls_open_) sources.controls = controls_;
        sources.registration_deadline = until;  // the end of the wait
        Event e = co_await next_mayday_event(sources, rng_);
        if (e.kind == Event::reg_timeout) {
            double_backoff();
            co_return;
        }
        if (e.kind == Event::controls_closed) {
            controls_open_ = false;
        } else if (e.ctl == MaydayControl::revoke) {
            local_stop_->store(true);
            end_all_sessions(registry(), close_tasks_);
            pending_control_ = MaydayControl::revoke;
            double_backoff();
            co_return;
        } else if (!pending_control_) {
            pending_control_ = MaydayControl::rotate;
        }
    }
}

}  // namespace

Result<MaydayCommand> parse_mayday_command(const std::vector<std::string>& args) {
    auto access = parse_access(args);
    if (!access) return fail(access.error());
    auto it = std::find(args.begin(), args.end(), "--url");
    if (it == args.end() || std::next(it) == args.end())
        return fail("MAYDAY requires --url with the wss:// signaling URL of the support service");
    std::string url = *std::next(it);
    auto prefix = qr_join_link(url);
    if (!prefix) return fail("MAYDAY requires an absolute ws:// or wss:// signaling URL");
    // Tokens and helper addresses travel on this connection: plain ws:// only on this machine.
    auto parsed = parse_url(url);
    if (!parsed || (parsed->scheme == "ws" && !is_loopback_host(parsed->host)))
        return fail("MAYDAY requires a wss:// signaling URL (ws:// only for a loopback host)");
    return MaydayCommand{*access, url, *prefix};
}

}  // namespace zr::mayday

namespace zr {

boost::asio::awaitable<Result<>> run_mayday(std::vector<std::string> args) {
    auto cmd = mayday::parse_mayday_command(args);
    if (!cmd) co_return fail(cmd.error());
    install_session_handler();
    Runtime::current()->blocking().post(&webrtc::prepare_peer_connections);
    install_control_hooks();
    mayday::MaydayRun run(cmd->access, cmd->url, cmd->join_prefix);
    co_return co_await run.run();
}

}  // namespace zr
