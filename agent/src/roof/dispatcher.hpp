#pragma once
// The one place where the agent acts on a service message. Session messages ("incoming",
// "signal", "peer-gone") go to the connection's SessionHandler (session/session_handler.hpp).
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/service_msg.hpp"
#include "core/signaling.hpp"
#include "session/session_handler.hpp"
#include "util/stdout_lines.hpp"

namespace zr {

// Handles one message completely (a session request includes its approval and negotiation).
boost::asio::awaitable<void> dispatch_server_message(ServerMsg msg, DispatchContext& ctx);

// Runs one fleet operation on the blocking pool (slow ones on the slow pool) and answers with
// "rpc-result".
boost::asio::awaitable<void> rpc_runner(std::string id, std::string op, json args,
                                        SignalingWriter writer);

// {"data","id","ok","t":"rpc-result"}; ok is false when data has a key "error".
json rpc_result(const std::string& id, json data);

// The line the desktop app watches for when the service no longer knows this device.
inline constexpr const char* ENROLL_REQUIRED_LINE = "ZR_ENROLL_REQUIRED";

}  // namespace zr
