#pragma once
// The dispatcher's handling of the session messages: "incoming", "signal" and "peer-gone".
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/run_state.hpp"
#include "core/service_msg.hpp"
#include "core/signaling.hpp"
#include "session/live_session.hpp"

namespace zr {

inline constexpr std::chrono::seconds APPROVAL_WAIT{45};  // how long the local user may take

struct SessionDispatch {
    SignalingWriter writer;
    std::shared_ptr<SessionRegistry> sessions;
    std::shared_ptr<PendingApprovals> pending;   // null: approval is never asked
    SharedFlag approval_required;                // null counts as off
    bool mayday = false;                         // support-invitation mode
    SharedFlag local_stop;                       // support invitation only; may be null
    std::chrono::milliseconds approval_wait = APPROVAL_WAIT;
};

// By value: the coroutines start later than the call and must not hold references into it.
boost::asio::awaitable<void> handle_incoming(SessionDispatch d, ServerMsg::Incoming m);
boost::asio::awaitable<void> handle_signal(SessionDispatch d, ServerMsg::Signal m);
boost::asio::awaitable<void> handle_peer_gone(SessionDispatch d, ServerMsg::PeerGone m);

// The dispatcher's session seam: one per signaling connection, holding its live sessions.
// Dropping it (a lost connection) ends the sessions still in it.
class LiveSessionHandler : public SessionHandler {
public:
    LiveSessionHandler() : sessions_(std::make_shared<SessionRegistry>()) {}
    boost::asio::awaitable<void> incoming(ServerMsg::Incoming msg, DispatchContext& ctx) override;
    boost::asio::awaitable<void> signal(ServerMsg::Signal msg, DispatchContext& ctx) override;
    boost::asio::awaitable<void> peer_gone(ServerMsg::PeerGone msg, DispatchContext& ctx) override;
    std::vector<std::string> live_session_ids() const override { return sessions_->ids(); }
    const std::shared_ptr<SessionRegistry>& registry() const { return sessions_; }

private:
    SessionDispatch with(DispatchContext& ctx) const;
    std::shared_ptr<SessionRegistry> sessions_;
};

// Installs LiveSessionHandler as the dispatcher's session handler.
void install_session_handler();

// Ends every session of the map (end signal, pipeline reset, receipts, peer connections
// closed); never locks the PC.
void end_all_sessions(SessionRegistry& sessions);

}  // namespace zr
