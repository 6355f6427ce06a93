#include "roof/agent_main.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "control/control_hooks.hpp"
#include "control/power.hpp"
#include "core/config.hpp"
#include "core/run_state.hpp"
#include "files/files_channel.hpp"
#include "fleet/fleet_dispatcher.hpp"
#include "fleet/fleet_ops.hpp"
#include "mayday/bridge_lines.hpp"
#include "mayday/orphan_watchdog.hpp"
#include "platform/dpi.hpp"
#include "roof/cli.hpp"
#include "roof/enroll.hpp"
#include "roof/mayday_driver.hpp"
#include "roof/netcheck.hpp"
#include "roof/presence.hpp"
#include "session/session_dispatch.hpp"
#include "util/logging.hpp"
#include "util/memory.hpp"
#include "util/panic.hpp"
#include "util/runtime.hpp"
#include "util/stdout_lines.hpp"
#include "util/thread_name.hpp"
#include "video/display_registry.hpp"
#include "video/self_tests.hpp"
#include "webrtc/peer_connection.hpp"

namespace zr {
namespace {

constexpr const char* LOG = "zr_agent";
// How long the sessions may take to end at SIGTERM or SIGINT before the process goes anyway.
constexpr std::chrono::milliseconds STOP_SESSION_WAIT{5000};

// SIGTERM and SIGINT end the sessions by their own steps, then the process with status 0.
asio::awaitable<void> stop_on_signal(std::shared_ptr<asio::signal_set> signals) {
    auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ZR_INFO(LOG, "{} received \xE2\x80\x94 ending every session",
            sig == SIGTERM ? "SIGTERM" : "SIGINT");
    co_await end_sessions_for_exit(STOP_SESSION_WAIT);
    ZR_INFO(LOG, "agent stopped");
    exit_now(0);
}

void stop_on_signals(asio::any_io_executor ex) {
    auto signals = std::make_shared<asio::signal_set>(ex, SIGTERM, SIGINT);
    asio::co_spawn(ex, stop_on_signal(signals), asio::detached);
}

// A line that follows the error report (set before agent_main returns its error).
std::string g_after_report;

asio::awaitable<Result<>> run_mode() {
    auto config = load_agent_config();
    if (!config) {
        std::error_code ec;
        if (!std::filesystem::exists(config_dir() / "agent.json", ec))
            g_after_report = std::string(ENROLL_HINT) + "\n";
        co_return fail(config.error());
    }

    auto handoff = start_orphan_watchdog("run");
    ZR_INFO(LOG, "agent online: {} ({})", config->name, config->device_id);
    // Off the start path: a display server that does not answer must not keep the agent off line.
    Runtime::current()->blocking().post(&record_monitor_baseline);

    // The thread logs that the machine is held awake once it could start the inhibitor.
    if (env_is_one("ZR_KEEP_AWAKE"))
        std::thread([] {
            name_this_thread("zr-keepawake");
            keep_awake_thread();
        }).detach();

    RunState state = RunState::create(approval_forced_from_env());
    asio::co_spawn(co_await asio::this_coro::executor,
                   ui_bridge_command_reader(state.pending, nullptr), asio::detached);
    if (state.approval_forced) ZR_INFO(LOG, "connection approval forced on by ZR_REQUIRE_APPROVAL");

    install_session_handler();
    Runtime::current()->blocking().post(&webrtc::prepare_peer_connections);
    install_control_hooks();
    files::install_files_hooks();
    fleet::install_fleet_operations();
    auto loop = co_await presence_loop(*config, std::move(handoff), state.pending,
                                       state.approval_required, state.approval_forced);
    if (!loop) co_return loop;
    ZR_INFO(LOG, "agent going offline — handing the device off");
    co_return Result<>{};
}

// How long a fleet command waits for a slow reader to take its reply before it ends.
constexpr auto FLEET_REPLY_WAIT = std::chrono::seconds(30);

Result<> run_fleet(const std::vector<std::string>& args) {
    auto cmd = fleet_command(args);
    fleet::install_fleet_operations();
    ZR_DEBUG(LOG, "fleet: running {} with {}", cmd.op, to_compact(cmd.args));
    auto start = std::chrono::steady_clock::now();
    json reply;
    try {
        reply = run_fleet_op(cmd.op, cmd.args);
    } catch (const std::exception& e) {
        // As the service's requests report it ("op panicked: ..."), not as a crash.
        return fail(std::string("op panicked: ") + e.what());
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // Through the log's own writer: written beside it, a log line could land inside a long reply.
    log::write_console_text(to_indented(reply) + "\n");
    log::flush(FLEET_REPLY_WAIT);
    std::fprintf(stderr, "(%lld ms)\n", static_cast<long long>(ms));
    // An error inside the reply is printed like any reply.
    return {};
}

}  // namespace

asio::awaitable<Result<>> agent_main(std::vector<std::string> args) {
    if (args.size() >= 2) {
        const std::string& word = args[1];
        if (word == "-h" || word == "--help") {
            std::string text = usage_text();
            std::fwrite(text.data(), 1, text.size(), stdout);
            co_return Result<>{};
        }
        if (word == "-V" || word == "--version" || word == "version") {
            std::string line = version_line() + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            co_return Result<>{};
        }
        // The resolution change runs the agent as "setres"; it always counts as failed.
        if (word == "setres") exit_now(1);
        if (word == "mfprobe") exit_now(run_mfprobe(mfprobe_size(args)));
        if (word == "netcheck") exit_now(run_netcheck());
    }

    (void)ensure_config_dir();
    log::init_logging(config_dir());

    const std::string word = args.size() >= 2 ? args[1] : std::string("run");
    if (word == "run" || word == "sos" || word == "mayday")
        stop_on_signals(co_await asio::this_coro::executor);
    if (word == "run") co_return co_await run_mode();
    if (word == "sos" || word == "mayday") co_return co_await run_mayday(args);
    if (word == "enroll") co_return co_await run_enroll(args);
    if (word == "fleet") co_return run_fleet(args);
    if (word == "selftest") {
        (void)encoder_selftest();
        co_return Result<>{};
    }
    if (word == "displays") co_return print_displays();
    if (word == "screenview") co_return Result<>{};
    if (word == "stream-test") {
        auto cmd = stream_test_command(args);
        ZR_DEBUG(LOG, "stream-test: {} s on monitor {}", cmd.seconds, cmd.monitor);
        try {
            (void)co_await run_blocking(
                [cmd] { return stream_test_report(cmd.seconds, cmd.monitor); });
        } catch (const std::exception&) {
            // Whether the self-test finished is not looked at.
        }
        co_return Result<>{};
    }
    std::fprintf(stderr, "unknown command '%s'. use: run | mayday | enroll\n", word.c_str());
    exit_now(2);
}

int process_main(int argc, char** argv) {
    // Writes to a closed pipe must fail as calls, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    bound_retained_memory();

    if (auto dpi = platform::require_per_monitor_dpi_awareness(); !dpi) {
        std::fputs(dpi.error().report().c_str(), stderr);
        return 1;
    }

    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }

    std::vector<std::string> args(argv, argv + argc);
    int status = 0;
    try {
        auto result =
            asio::co_spawn(runtime->io(), agent_main(std::move(args)), asio::use_future).get();
        if (!result) {
            std::fflush(stdout);
            std::fputs(result.error().report().c_str(), stderr);
            std::fputs(g_after_report.c_str(), stderr);
            status = 1;
        }
    } catch (const Panic&) {
        // Already logged and reported where it happened.
        status = 101;
    }
    // Detached tasks (the bridge reader blocked on standard input) would hold a full shutdown
    // up; the process ends here, so the runtime's threads are left to the exit.
    runtime->io().stop();
    exit_now(status);
}

}  // namespace zr
