// Stand-ins for entry points whose areas have not landed yet. Each block goes away when its
// area defines the function in its own file.
#include "core/entry_points.hpp"

namespace zr {

// --- support invitations
boost::asio::awaitable<Result<>> run_mayday(std::vector<std::string>) {
    co_return fail(not_built_text("mayday"));
}

// --- enrollment
boost::asio::awaitable<Result<>> run_enroll(std::vector<std::string>) {
    co_return fail(not_built_text("enroll"));
}

// --- fleet
json run_fleet_op(const std::string&, const json&) {
    return json{{"error", not_built_text("fleet")}};
}

// --- displays
Result<> print_displays() { return fail(not_built_text("displays")); }

// --- orphan watchdog
std::optional<HandoffReceiver> start_orphan_watchdog(std::string_view) { return std::nullopt; }

// --- display baseline
void record_monitor_baseline() {}

// --- keep awake
void keep_awake_thread() {}

// --- bridge reader
boost::asio::awaitable<void> ui_bridge_command_reader(std::shared_ptr<PendingApprovals>,
                                                      std::shared_ptr<MaydayControls>) {
    co_return;
}

// --- presence loop
boost::asio::awaitable<Result<>> presence_loop(const AgentConfig&, std::optional<HandoffReceiver>,
                                               std::shared_ptr<PendingApprovals>, SharedFlag,
                                               bool) {
    co_return fail(not_built_text("presence loop"));
}

}  // namespace zr
