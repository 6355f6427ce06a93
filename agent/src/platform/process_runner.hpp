#pragma once
// The one road by which the agent acts on the machine through other programs (power actions,
// keep-awake, printing, fleet operations). Tests install a recording fake, so no test ever
// locks, logs out, restarts or shuts down the machine, or prints.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zr::platform {

struct ProcessOutput {
    std::optional<int> exit_code;  // nullopt when a signal ended the program
    int signal = 0;
    std::string out;
    std::string err;
    bool success() const { return exit_code == 0; }
};

// How a started program ended: its exit code (nullopt after a signal) and its standard error.
struct ProcessExit {
    std::optional<int> exit_code;
    int signal = 0;
    std::string err;
    bool success() const { return exit_code == 0; }
};

// The bounds of a shell command's run.
struct ShellLimits {
    // For the command and everything it started, from its start.
    std::chrono::milliseconds time_limit{0};
    // Kept of each output stream; the rest is read and dropped.
    size_t max_output_bytes = 0;
    // How long output is still read once the shell has ended (a background job may hold the
    // pipes open for ever).
    std::chrono::milliseconds output_grace{0};
};

// How a shell command ended. Nothing it started is left running when the run returns, except
// the processes in `not_ended`.
struct ShellRun {
    std::optional<int> exit_code;  // nullopt when a signal ended the shell
    int signal = 0;
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;
    // Why the shell's end could not be learnt; empty when it was.
    std::string wait_error;
    // Processes the command started that could not be ended (another user's, or unkillable).
    std::vector<int> not_ended;
};

class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;
    // Runs argv[0] (looked up on PATH) with the other elements as its arguments, each passed
    // as given (no shell), standard input empty; waits and captures both output streams.
    // Fails only when the program cannot be started.
    virtual Result<ProcessOutput> run(const std::vector<std::string>& argv) = 0;
    // Starts the program without waiting for it. Its output is not shown; `on_exit`, when
    // given, is called from another thread once it has ended.
    virtual Result<void> start(const std::vector<std::string>& argv,
                               std::function<void(ProcessExit)> on_exit = {}) = 0;
    // Runs `command` through /bin/sh -c in a process group of its own, standard input empty,
    // within `limits`. When the shell ends or the time is up, everything the command started is
    // ended: its group, and the processes that left the group but carry the run's mark in their
    // environment. Kind no_thread when the run could not start a thread it needs (the command,
    // if started, was ended).
    virtual Result<ShellRun> run_shell(const std::string& command, const ShellLimits& limits) = 0;
    // Ends process `pid` at once (SIGKILL).
    virtual Result<void> kill_process(int pid) = 0;
};

// The runner every caller uses: the system's unless a test installed another.
std::shared_ptr<ProcessRunner> process_runner();
// Installs `r` (nullptr: the system's again); returns the one it replaces.
std::shared_ptr<ProcessRunner> set_process_runner(std::shared_ptr<ProcessRunner> r);

// The system's runner (posix_spawn).
std::shared_ptr<ProcessRunner> system_process_runner();

// The environment every program the agent starts gets: the agent's own without its secrets
// (VEMTO_*, the enrolment password among them), as "NAME=value" entries.
std::vector<std::string> child_environment();

// Starts this program's own executable again with `args`, the standard streams inherited, and
// waits for it. Not a runner's work: nothing is captured, and a test's recording runner must not
// turn it into a success. Kind not_found when the executable's path cannot be read.
Result<ProcessExit> run_own_program(const std::vector<std::string>& args);

}  // namespace zr::platform
