#pragma once
// The orphan watchdog: when the desktop app that started the agent (ZR_PARENT_PID) is gone, it
// hands the device off to the async side and, 5 s later, ends the process with status 0.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/run_state.hpp"
#include "mayday/bridge_lines.hpp"

namespace zr::mayday {

// ZR_PARENT_PID's text as a process id: blanks around, an optional "+", decimal digits,
// at most 4,294,967,295. nullopt when it does not parse.
std::optional<uint32_t> parse_parent_pid(std::string_view text);

// Waits for the hand-off, then stops locally and queues a Revoke.
boost::asio::awaitable<void> revoke_on_app_exit(HandoffReceiver handoff, SharedFlag local_stop,
                                                QueueSender<MaydayControl> control);

}  // namespace zr::mayday

namespace zr {

// Orphan watchdog for mode "run" or "mayday"; nullopt when nothing is watched.
std::optional<HandoffReceiver> start_orphan_watchdog(std::string_view mode);

}  // namespace zr
