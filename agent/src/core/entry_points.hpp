#pragma once
// Entry points that the command line and the run mode call but other areas implement.
// An entry whose area is missing from a build reports "... is not built yet" through these.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/run_state.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace zr {

// Text of the error a stub returns; the command line reports it with status 1.
std::string not_built_text(std::string_view name);
bool is_not_built(const Error& e);
// Prints the stub's "Error: " report on standard error; returns exit status 1.
int report_not_built(std::string_view name);

// Support invitation ("sos", "mayday"): the whole argument list; reads "--url", "--access".
boost::asio::awaitable<Result<>> run_mayday(std::vector<std::string> args);

// Enrollment ("enroll"): the whole argument list, element 0 included.
boost::asio::awaitable<Result<>> run_enroll(std::vector<std::string> args);

// One fleet operation; never fails as a call: errors come back as {"error": ...}.
json run_fleet_op(const std::string& op, const json& args);

// Five synthetic frames through the encoder, one line each on standard output.
Result<> encoder_selftest();

// "displays": prints the display list, two lines per display.
Result<> print_displays();

// Blocking; prints the stream self-test report ending in a "VERDICT: " line.
Result<> stream_test_report(uint64_t seconds, uint64_t monitor);

// Hardware encoder probe; returns the exit status of "mfprobe".
int run_mfprobe(std::optional<std::pair<uint32_t, uint32_t>> size);

// Network check; returns the exit status of "netcheck".
int run_netcheck();

// Orphan watchdog for mode "run" or "mayday"; nullopt when nothing is watched.
std::optional<HandoffReceiver> start_orphan_watchdog(std::string_view mode);

// Fills the display list and records the monitors present now.
void record_monitor_baseline();

// Body of the keep-awake thread.
void keep_awake_thread();

// Support-invitation controls of the bridge reader; defined by the support invitations.
struct MaydayControls;

// Reads the desktop app's lines on standard input for the life of the process.
boost::asio::awaitable<void> ui_bridge_command_reader(std::shared_ptr<PendingApprovals> pending,
                                                      std::shared_ptr<MaydayControls> controls);

// The enrolled agent's presence loop; returns when the watchdog hands the device off.
boost::asio::awaitable<Result<>> presence_loop(const AgentConfig& config,
                                               std::optional<HandoffReceiver> handoff,
                                               std::shared_ptr<PendingApprovals> pending,
                                               SharedFlag approval_required, bool approval_forced);

}  // namespace zr
