#pragma once
// The dispatcher's seam for the session messages ("incoming", "signal", "peer-gone"): the
// session area installs its factory with set_session_handler_factory() before the presence loop
// starts; until then every session request is refused with a bye.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/run_state.hpp"
#include "core/service_msg.hpp"
#include "core/signaling.hpp"

namespace zr {

class SessionHandler;
class SessionRegistry;

// Inputs of one dispatch (the connection's writer and session handler, the run's approval
// state, and the support-invitation controls, which the enrolled agent leaves empty).
struct DispatchContext {
    SignalingWriter writer;
    std::shared_ptr<SessionHandler> sessions;  // the connection's live sessions
    std::shared_ptr<PendingApprovals> pending;
    SharedFlag approval_required;
    std::shared_ptr<std::atomic<bool>> local_stop_flag;  // support invitations only
    // Support invitations: ends the map's sessions inside the run's own close tasks, so its
    // teardown waits for them too. Unset: the sessions end on their own.
    std::function<void(SessionRegistry&)> end_sessions_after_stop;
    bool approval_forced = false;
    bool mayday_mode = false;
};

// One connection's live-session map and the handlers of the session messages. Created empty
// for every signaling connection and dropped with it.
class SessionHandler {
  public:
    virtual ~SessionHandler() = default;
    virtual boost::asio::awaitable<void> incoming(ServerMsg::Incoming msg, DispatchContext& ctx);
    virtual boost::asio::awaitable<void> signal(ServerMsg::Signal msg, DispatchContext& ctx);
    virtual boost::asio::awaitable<void> peer_gone(ServerMsg::PeerGone msg, DispatchContext& ctx);
    // Full ids of the live sessions (power requests write a receipt line to each).
    virtual std::vector<std::string> live_session_ids() const { return {}; }
};

using SessionHandlerFactory = std::function<std::shared_ptr<SessionHandler>()>;
void set_session_handler_factory(SessionHandlerFactory factory);
std::shared_ptr<SessionHandler> make_session_handler();

}  // namespace zr
