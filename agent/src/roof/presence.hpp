#pragma once
// Keeps the enrolled agent present at the service: connect, register, dispatch, report display
// changes, reconnect after any loss.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "core/config.hpp"
#include "core/signaling.hpp"
#include "roof/dispatcher.hpp"

namespace zr {

// Retry delay after a failed connect or a lost connection.
inline constexpr std::chrono::seconds RECONNECT_DELAY{3};
// Period of the display-list check.
inline constexpr std::chrono::seconds DISPLAY_CHECK_PERIOD{5};

// The "register" message (AgentRegistration) for a display list already read.
json agent_registration(const AgentConfig& config, const json& monitors);

// rescan_displays, list_displays, each display as the service sees it.
json display_check();

// Awaits each message's dispatch before taking the next; returns when the inbox closes.
boost::asio::awaitable<void> message_pump(std::shared_ptr<ServerInbox> inbox, DispatchContext ctx);

// The enrolled agent's presence loop; returns when the watchdog hands the device off.
boost::asio::awaitable<Result<>> presence_loop(const AgentConfig& config,
                                               std::optional<HandoffReceiver> handoff,
                                               std::shared_ptr<PendingApprovals> pending,
                                               SharedFlag approval_required, bool approval_forced);

}  // namespace zr
