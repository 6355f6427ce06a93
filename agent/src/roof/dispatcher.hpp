#pragma once
// The one place where the agent acts on a service message. Session messages ("incoming",
// "signal", "peer-gone") go to a SessionHandler: the session area installs its factory with
// set_session_handler_factory() before the presence loop starts; until then every session
// request is refused with a bye.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/run_state.hpp"
#include "core/service_msg.hpp"
#include "core/signaling.hpp"
#include "util/stdout_lines.hpp"

namespace zr {

class SessionHandler;

// Inputs of one dispatch (the connection's writer and session handler, the run's approval
// state, and the support-invitation controls, which the enrolled agent leaves empty).
struct DispatchContext {
    SignalingWriter writer;
    std::shared_ptr<SessionHandler> sessions;  // the connection's live sessions
    std::shared_ptr<PendingApprovals> pending;
    SharedFlag approval_required;
    std::shared_ptr<std::atomic<bool>> local_stop_flag;  // support invitations only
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

// Handles one message completely (a session request includes its approval and negotiation).
boost::asio::awaitable<void> dispatch_server_message(ServerMsg msg, DispatchContext& ctx);

// Runs one fleet operation on the blocking pool and answers with "rpc-result".
boost::asio::awaitable<void> rpc_runner(std::string id, std::string op, json args,
                                        SignalingWriter writer);

// {"data","id","ok","t":"rpc-result"}; ok is false when data has a key "error".
json rpc_result(const std::string& id, json data);

// The line the desktop app watches for when the service no longer knows this device.
inline constexpr const char* ENROLL_REQUIRED_LINE = "ZR_ENROLL_REQUIRED";

}  // namespace zr
