// "exec": one command line through /bin/sh -c, in a process group of its own, with a time
// limit for the whole group and the first 256 KiB of each output stream.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "files/paths.hpp"
#include "fleet/fleet_args.hpp"
#include "fleet/receipts.hpp"
#include "fleet/side_effects.hpp"
#include "util/os_error.hpp"
#include "util/thread_name.hpp"

extern char** environ;

namespace zr::fleet {
namespace {

constexpr size_t READ_CHUNK = 16 * 1024;
// How often a reader looks whether it should give up waiting for the end of its pipe.
constexpr int READER_POLL_MS = 100;

struct PipeCapture {
    std::string bytes;
    bool truncated = false;
};

// Set once the shell has ended: readers stop at this instant even without end of file.
struct ReadDeadline {
    std::atomic<bool> set{false};
    std::atomic<int64_t> at_ms{0};
    bool passed() const {
        if (!set.load()) return false;
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
        return now >= at_ms.load();
    }
    void arm(std::chrono::milliseconds after) {
        at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    (std::chrono::steady_clock::now() + after).time_since_epoch())
                    .count();
        set = true;
    }
};

PipeCapture read_pipe_capped(int fd, const ReadDeadline& deadline) {
    PipeCapture cap;
    char buf[READ_CHUNK];
    while (!deadline.passed()) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, READER_POLL_MS);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) break;
        size_t room = EXEC_MAX_OUTPUT_BYTES - cap.bytes.size();
        size_t keep = std::min(room, static_cast<size_t>(n));
        cap.bytes.append(buf, keep);
        if (static_cast<size_t>(n) > keep) cap.truncated = true;
    }
    ::close(fd);
    return cap;
}

// The agent's environment without its own secrets and settings.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        if (kv.starts_with("VEMTO_")) continue;
        env.emplace_back(kv);
    }
    return env;
}

uint64_t time_limit_secs(const json& args) {
    auto t = arg_count(args, "timeoutSecs");
    if (!t) return EXEC_DEFAULT_TIMEOUT_SECS;
    return std::clamp<uint64_t>(*t, 1, EXEC_MAX_TIMEOUT_SECS);
}

struct Spawned {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// The shell in a new process group, standard input from /dev/null, output into two pipes.
Result<Spawned> spawn_shell(const std::string& command) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail_os(errno);
    if (::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return fail_os(e);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> env = child_environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", dash_c = "-c", cmd = command;
    char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return fail_os(rc);
    }
    return Spawned{pid, out[0], err[0]};
}

json exec_body(const json& args) {
    std::string command = files::trim_white_space(arg_text_or_empty(args, "cmd"));
    if (command.empty()) return error_reply("no command");
    const auto limit = std::chrono::seconds(time_limit_secs(args));

    auto child = spawn_shell(command);
    if (!child) return error_reply("could not start: " + child.error().text());

    ReadDeadline deadline;
    PipeCapture out_cap, err_cap;
    std::thread out_reader([&] {
        name_this_thread("zr-exec-out");
        out_cap = read_pipe_capped(child->out, deadline);
    });
    std::thread err_reader([&] {
        name_this_thread("zr-exec-err");
        err_cap = read_pipe_capped(child->err, deadline);
    });

    // The time-out ends the whole group: the shell and everything it started.
    std::mutex mu;
    std::condition_variable cv;
    bool exited = false;
    const pid_t group = child->pid;
    std::thread timer([&] {
        name_this_thread("zr-exec-timer");
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, limit, [&] { return exited; })) ::kill(-group, SIGKILL);
    });

    int status = 0;
    int wait_err = 0;
    while (::waitpid(child->pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        wait_err = errno;
        break;
    }
    {
        std::lock_guard lk(mu);
        exited = true;
    }
    cv.notify_all();
    timer.join();
    deadline.arm(std::chrono::duration_cast<std::chrono::milliseconds>(EXEC_OUTPUT_GRACE));
    out_reader.join();
    err_reader.join();

    if (wait_err) return error_reply(os_error_text(wait_err));
    // A shell ended by a signal reports 128 plus the signal, as shells do.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return json{{"code", code},
                {"stderr", exec_output_text(err_cap.bytes, err_cap.truncated)},
                {"stdout", exec_output_text(out_cap.bytes, out_cap.truncated)}};
}

}  // namespace

std::string exec_output_text(const std::string& bytes, bool truncated) {
    std::string text = files::lossy_text(bytes);
    if (truncated) text += "\n\u2026(truncated)";
    return text;
}

json fleet_exec(const json& args, const fs::path& receipts) {
    return with_idempotency("exec", args, receipts, exec_body);
}

}  // namespace zr::fleet
