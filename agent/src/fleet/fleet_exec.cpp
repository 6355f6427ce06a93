// "exec": one command line through /bin/sh -c, in a process group of its own, with a time
// limit for the whole group and the first 256 KiB of each output stream.
#include <dirent.h>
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
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "files/paths.hpp"
#include "fleet/file_text.hpp"
#include "fleet/fleet_args.hpp"
#include "fleet/receipts.hpp"
#include "fleet/side_effects.hpp"
#include "platform/process_runner.hpp"
#include "util/logging.hpp"
#include "util/os_error.hpp"
#include "util/thread_name.hpp"
#include "util/uuid.hpp"

namespace zr::fleet {
namespace {

constexpr const char* LOG = "zr_agent::fleet";
constexpr size_t READ_CHUNK = 16 * 1024;
// Set in each command's environment to a value of its own: processes that left the command's
// group (setsid, daemons) still carry it, and are found and ended by it when the command ends.
constexpr std::string_view RUN_MARKER = "ZR_EXEC_RUN";
// Rounds of looking for marked processes: one that forks while it is being ended is found by
// the next round.
constexpr int LEFTOVER_ROUNDS = 20;
constexpr auto LEFTOVER_ROUND_PAUSE = std::chrono::milliseconds(10);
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

// The shell in a new process group, standard input from /dev/null, output into two pipes, the
// agent's environment as every program it starts gets it, and the run's marker.
Result<Spawned> spawn_shell(const std::string& command, const std::string& marker) {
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
    std::vector<std::string> env = platform::child_environment();
    env.push_back(marker);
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

// Pids of the processes whose environment holds `marker` ("NAME=value") as one entry.
std::vector<pid_t> marked_processes(const std::string& marker) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const std::string entry = '\0' + marker + '\0';
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        auto env = read_whole(fs::path("/proc") / e->d_name / "environ");
        if (env && ('\0' + *env).find(entry) != std::string::npos)
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// Ends what the command left running: its process group, then every process that carries the
// run's marker. Returns the marked processes still there after the last round: those running
// as another user (EPERM) and any that would not die. A process that dropped its environment
// (env -i) or whose environment cannot be read cannot be found at all.
std::vector<pid_t> end_leftovers(pid_t group, const std::string& marker) {
    ::kill(-group, SIGKILL);
    std::vector<pid_t> left;
    for (int round = 0; round < LEFTOVER_ROUNDS; ++round) {
        left = marked_processes(marker);
        if (left.empty()) break;
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(LEFTOVER_ROUND_PAUSE);
    }
    return left;
}

// Thrown when one of a command's threads cannot start: the operation ends abnormally, as the
// request runner reports it, and the reservation stays without a result (the command was
// started, so a repeat must not run it again).
struct ThreadStartFailure : std::runtime_error {
    ThreadStartFailure() : std::runtime_error("failed to spawn thread") {}
};

template <typename F>
std::optional<std::thread> try_start_thread(F&& f) {
    try {
        return std::thread(std::forward<F>(f));
    } catch (const std::system_error&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

int wait_for_exit(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

json exec_body(const json& args) {
    std::string command = files::trim_white_space(arg_text_or_empty(args, "cmd"));
    if (command.empty()) return error_reply("no command");
    if (has_nul(command)) return error_reply("commands cannot contain NUL characters");
    const auto limit = std::chrono::seconds(time_limit_secs(args));

    const std::string marker = std::string(RUN_MARKER) + "=" + new_uuid_string();
    auto child = spawn_shell(command, marker);
    if (!child) return error_reply("could not start: " + child.error().text());
    const pid_t group = child->pid;

    ReadDeadline deadline;
    PipeCapture out_cap, err_cap;
    // The time-out ends the whole group: the shell and everything it started.
    std::mutex mu;
    std::condition_variable cv;
    bool exited = false;
    auto out_reader = try_start_thread([&] {
        name_this_thread("zr-exec-out");
        out_cap = read_pipe_capped(child->out, deadline);
    });
    auto err_reader = !out_reader ? std::nullopt : try_start_thread([&] {
        name_this_thread("zr-exec-err");
        err_cap = read_pipe_capped(child->err, deadline);
    });
    auto timer = !err_reader ? std::nullopt : try_start_thread([&] {
        name_this_thread("zr-exec-timer");
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, limit, [&] { return exited; })) ::kill(-group, SIGKILL);
    });
    if (!timer) {
        // Nothing may outlive the failure: not the command, not a reader.
        end_leftovers(group, marker);
        int status = 0;
        (void)wait_for_exit(child->pid, status);
        deadline.arm(std::chrono::milliseconds(0));
        for (auto* t : {&out_reader, &err_reader})
            if (*t) (*t)->join();
        if (!out_reader) ::close(child->out);
        if (!err_reader) ::close(child->err);
        throw ThreadStartFailure();
    }

    int status = 0;
    const int wait_err = wait_for_exit(child->pid, status);
    {
        std::lock_guard lk(mu);
        exited = true;
    }
    cv.notify_all();
    timer->join();
    deadline.arm(std::chrono::duration_cast<std::chrono::milliseconds>(EXEC_OUTPUT_GRACE));
    out_reader->join();
    err_reader->join();
    // The request ends with the shell: background jobs and escaped processes end with it.
    if (auto left = end_leftovers(group, marker); !left.empty())
        ZR_WARN(LOG, "exec: {} process(es) the command started could not be ended (pid {})",
                left.size(), left.front());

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
