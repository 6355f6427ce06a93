#include "session/session_end.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/receipt.hpp"
#include "util/env.hpp"
#include "util/logging.hpp"
#include "util/runtime.hpp"
#include "webrtc/peer_connection.hpp"

namespace zr {
namespace {

constexpr const char* LOG = "zr_agent::webrtc_peer";

std::mutex g_lock_mu;
std::function<void()>& lock_action() {
    static std::function<void()> f;
    return f;
}

}  // namespace

void broadcast_end_session() {
    end_session_broadcast()->publish(EndSession{});
}

struct OnceSignal::State {
    std::mutex mu;
    bool raised = false;
    using Chan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::vector<std::shared_ptr<Chan>> waiters;
};

OnceSignal::OnceSignal() : st_(std::make_shared<State>()) {}

void OnceSignal::raise() {
    std::vector<std::shared_ptr<State::Chan>> w;
    {
        std::lock_guard lk(st_->mu);
        if (st_->raised) return;
        st_->raised = true;
        w.swap(st_->waiters);
    }
    for (auto& c : w) c->try_send(boost::system::error_code{});
}

bool OnceSignal::raised() const {
    std::lock_guard lk(st_->mu);
    return st_->raised;
}

boost::asio::awaitable<void> OnceSignal::wait() {
    auto ch = std::make_shared<State::Chan>(co_await boost::asio::this_coro::executor, 1);
    {
        std::lock_guard lk(st_->mu);
        if (st_->raised) co_return;
        st_->waiters.push_back(ch);
    }
    co_await ch->async_receive(boost::asio::use_awaitable);
}

// The closes await the peer's acknowledgements on a timer: a peer that does not answer must not
// hold a runtime thread for the second the wait may last.
boost::asio::awaitable<void> close_peer_connection(std::shared_ptr<LiveSession> session) {
    if (session && session->peer) {
        auto peer = session->peer;
        co_await peer->close_async();
    }
    session.reset();
}

boost::asio::awaitable<void> close_peer_on_failure(std::shared_ptr<webrtc::PeerConnection> peer) {
    if (peer) co_await peer->close_async();
}

boost::asio::awaitable<void> host_end_watcher(std::string short_id,
                                              std::weak_ptr<webrtc::PeerConnection> peer,
                                              BroadcastReceiver<EndSession> sub,
                                              OnceSignal peer_gone,
                                              std::shared_ptr<SessionLife> life) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto signal = sub.recv();
    auto gone = peer_gone.wait();
    auto r = co_await (std::move(signal) || std::move(gone));
    if (r.index() == 1) co_return;  // the session ended by another road
    if (std::get<0>(r).status == RecvStatus::closed) co_return;
    // A lag means signals were published while we were away: one was for us.
    auto pc = peer.lock();
    if (!pc) co_return;
    ZR_INFO(LOG, "session {}: ended by host", short_id);
    life->lock_settled = true;
    co_await pc->close_async();
}

void set_session_lock_action(std::function<void()> f) {
    std::lock_guard lk(g_lock_mu);
    lock_action() = std::move(f);
}

void lock_on_disconnect_if_enabled() {
    if (!env_is_one("ZR_LOCK_ON_DISCONNECT")) return;
    std::function<void()> f;
    {
        std::lock_guard lk(g_lock_mu);
        f = lock_action();
    }
    if (!f) {
        ZR_WARN("zr_agent", "locking this computer failed: no lock action is installed");
        return;
    }
    ZR_INFO("zr_agent", "locking this computer: a viewer disconnected");
    f();
}

boost::asio::awaitable<void> close_peer_and_lock_task(std::shared_ptr<LiveSession> session,
                                                      bool lock) {
    co_await close_peer_connection(std::move(session));
    if (lock) lock_on_disconnect_if_enabled();
}

boost::asio::awaitable<void> close_peer_task(std::shared_ptr<LiveSession> session) {
    co_await close_peer_connection(std::move(session));
}

void end_session_detached(std::shared_ptr<LiveSession> session, bool lock) {
    if (!session) return;
    close_session_receipt(session->session_id);
    // The lock is decided once per session, by whichever end comes first.
    if (lock)
        lock = session->screen_session && !session->life->lock_settled.exchange(true);
    else
        session->life->lock_settled = true;
    auto* rt = Runtime::current();
    if (!rt) {
        if (session->peer) session->peer->close();
        return;
    }
    boost::asio::co_spawn(rt->io(), close_peer_and_lock_task(std::move(session), lock),
                          boost::asio::detached);
}

}  // namespace zr
