// What exec asks of the process runner, and a command whose threads cannot start: the one
// operation ends abnormally, nothing it started is left running, and its key is never run again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "fleet/fleet_fixture.hpp"
#include "fleet/side_effects.hpp"
#include "platform/fake/recording_runner.hpp"

namespace zr::fleet {
namespace {

// Room left in the address space: enough for the small stack that starts the shell, none for
// a thread's stack (2 MiB at the least).
constexpr rlim_t SPARE_ADDRESS_SPACE = 1 << 20;
constexpr unsigned CHILD_DEADLINE_SECS = 30;

rlim_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// One trimmed shell line with the request's time limit (clamped) and the output caps; the reply
// from how the run ended.
TEST(FleetExec, AsksTheRunnerForOneBoundedShellRun) {
    using std::chrono::seconds;
    test::FleetHome home;
    platform::fake::ScopedRunner runner;
    runner->script("/bin/sh", {std::nullopt, SIGKILL, "out", "err"});
    const struct {
        json timeout;
        seconds limit;
    } cases[] = {{nullptr, seconds(20)}, {5, seconds(5)}, {0, seconds(1)}, {500, seconds(120)}};
    int key = 0;
    for (const auto& c : cases) {
        json args{{"cmd", " echo hi\n"}, {"idempotencyKey", "b" + std::to_string(key++)}};
        if (!c.timeout.is_null()) args["timeoutSecs"] = c.timeout;
        EXPECT_EQ(fleet_exec(args, home.receipts()),
                  (json{{"code", 128 + SIGKILL}, {"stderr", "err"}, {"stdout", "out"}}));
        auto call = runner->calls().back();
        EXPECT_EQ(call.argv, (std::vector<std::string>{"/bin/sh", "-c", "echo hi"}));
        EXPECT_EQ(call.shell_limits.time_limit, c.limit) << c.timeout;
        EXPECT_EQ(call.shell_limits.max_output_bytes, EXEC_MAX_OUTPUT_BYTES);
        EXPECT_EQ(call.shell_limits.output_grace, EXEC_OUTPUT_GRACE);
    }
    runner->refuse("/bin/sh", "No such file or directory");
    EXPECT_EQ(fleet_exec({{"cmd", "true"}, {"idempotencyKey", "b9"}}, home.receipts()),
              (json{{"error", "could not start: No such file or directory"}}));
}

TEST(FleetExec, ThreadsThatCannotStartFailOnlyThatOperation) {
    test::FleetHome home;
    const json args{{"cmd", "sleep 60 & exec sleep 60"}, {"idempotencyKey", "t1"}};
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::alarm(CHILD_DEADLINE_SECS);
        // Whatever the command starts is ours to reap once its parent is gone.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        rlimit lim{address_space_in_use() + SPARE_ADDRESS_SPACE, RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &lim);
        std::string outcome;
        try {
            outcome = "replied " + fleet_exec(args, home.receipts()).dump();
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        // Every process the command started must be gone: waiting for one still running
        // would end in the alarm.
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        (void)!::write(pipe_fds[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string outcome;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) outcome.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the operation took its process down, or left a command running (status " << status
        << ")";
    EXPECT_EQ(outcome, "failed to spawn thread");
    // The command was started: a repeat must not start it again.
    EXPECT_EQ(fleet_exec(args, home.receipts()),
              (json{{"completionUncertain", true},
                    {"error", "this request already ran; its final result is unavailable"}}));
}

}  // namespace
}  // namespace zr::fleet
