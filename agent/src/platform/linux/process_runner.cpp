#include "platform/process_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "util/os_error.hpp"
#include "util/thread_name.hpp"
#include "util/uuid.hpp"

extern char** environ;

namespace zr::platform {
namespace {

struct Pipe {
    int rd = -1;
    int wr = -1;
    ~Pipe() {
        if (rd >= 0) ::close(rd);
        if (wr >= 0) ::close(wr);
    }
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        rd = fds[0];
        wr = fds[1];
        return true;
    }
    void close_write() {
        if (wr >= 0) ::close(wr);
        wr = -1;
    }
};

// Drains both pipes until each reports end of file.
void read_both(int out_fd, int err_fd, std::string* out, std::string* err) {
    std::array<pollfd, 2> p{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string*, 2> sink{out, err};
    int open = 0;
    for (auto& x : p) open += x.fd >= 0 ? 1 : 0;
    char buf[8192];
    while (open > 0) {
        if (::poll(p.data(), p.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (size_t i = 0; i < p.size(); ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                if (sink[i]) sink[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                p[i].fd = -1;
                --open;
            }
        }
    }
}

void reap(pid_t pid, std::optional<int>& code, int& sig) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        sig = WTERMSIG(status);
    }
}

// Where a child's standard stream goes besides a descriptor of ours.
constexpr int DEV_NULL = -1;
constexpr int INHERITED = -2;

void route(posix_spawn_file_actions_t& fa, int fd, int stream, int flags) {
    if (fd == INHERITED) return;
    if (fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, fd, stream);
    else
        posix_spawn_file_actions_addopen(&fa, stream, "/dev/null", flags, 0);
}

// What a spawn may add: a process group of the child's own, entries beside child_environment().
struct SpawnExtras {
    bool own_group = false;
    std::vector<std::string> env;
};

// Spawns argv with the given descriptors as its standard streams and child_environment().
// Other descriptors of the agent are not passed on.
Result<pid_t> spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
                    const SpawnExtras& extras = {}) {
    if (argv.empty() || argv[0].empty()) return fail("no program to run");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    route(fa, in_fd, 0, O_RDONLY);
    route(fa, out_fd, 1, O_WRONLY);
    route(fa, err_fd, 2, O_WRONLY);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal dispositions and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (extras.own_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env = child_environment();
    env.insert(env.end(), extras.env.begin(), extras.env.end());
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(os_error_text(rc));
    return pid;
}

// Set in each shell command's environment to a value of its own: processes that left the
// command's group (setsid, daemons) still carry it, and are found and ended by it.
constexpr std::string_view RUN_MARKER = "ZR_EXEC_RUN";
// Rounds of looking for marked processes: one that forks while it is being ended is found by
// the next round.
constexpr int LEFTOVER_ROUNDS = 20;
constexpr auto LEFTOVER_ROUND_PAUSE = std::chrono::milliseconds(10);
// How often a reader looks whether it should give up waiting for the end of its pipe.
constexpr int READER_POLL_MS = 100;
constexpr size_t READ_CHUNK = 16 * 1024;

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

// Reads `fd` to its end or the deadline, keeping the first `cap` bytes; closes it.
void read_pipe_capped(int fd, size_t cap, const ReadDeadline& deadline, std::string& bytes,
                      bool& truncated) {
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
        size_t keep = std::min(cap - bytes.size(), static_cast<size_t>(n));
        bytes.append(buf, keep);
        if (static_cast<size_t>(n) > keep) truncated = true;
    }
    ::close(fd);
}

std::optional<std::string> read_small_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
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
        auto env = read_small_file(std::string("/proc/") + e->d_name + "/environ");
        if (env && ('\0' + *env).find(entry) != std::string::npos)
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// Ends what a command left running: its process group, then every process that carries the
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

Result<ShellRun> run_shell_limited(const std::string& command, const ShellLimits& limits) {
    Pipe out, err;
    if (!out.open() || !err.open()) return fail(os_error_text(errno));
    const std::string marker = std::string(RUN_MARKER) + "=" + new_uuid_string();
    auto pid = spawn({"/bin/sh", "-c", command}, DEV_NULL, out.wr, err.wr, {true, {marker}});
    if (!pid) return fail(pid.error());
    out.close_write();
    err.close_write();
    const pid_t group = *pid;
    // The readers own the read ends from here: each closes its own.
    const int out_fd = std::exchange(out.rd, -1), err_fd = std::exchange(err.rd, -1);

    ShellRun run;
    ReadDeadline deadline;
    // The time-out ends the whole group: the shell and everything it started.
    std::mutex mu;
    std::condition_variable cv;
    bool exited = false;
    auto out_reader = try_start_thread([&] {
        name_this_thread("zr-exec-out");
        read_pipe_capped(out_fd, limits.max_output_bytes, deadline, run.out, run.out_truncated);
    });
    auto err_reader = !out_reader ? std::nullopt : try_start_thread([&] {
        name_this_thread("zr-exec-err");
        read_pipe_capped(err_fd, limits.max_output_bytes, deadline, run.err, run.err_truncated);
    });
    auto timer = !err_reader ? std::nullopt : try_start_thread([&] {
        name_this_thread("zr-exec-timer");
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, limits.time_limit, [&] { return exited; })) ::kill(-group, SIGKILL);
    });
    if (!timer) {
        // Nothing may outlive the failure: not the command, not a reader.
        end_leftovers(group, marker);
        int status = 0;
        (void)wait_for_exit(group, status);
        deadline.arm(std::chrono::milliseconds(0));
        for (auto* t : {&out_reader, &err_reader})
            if (*t) (*t)->join();
        if (!out_reader) ::close(out_fd);
        if (!err_reader) ::close(err_fd);
        return fail(Error(ErrorKind::no_thread, "failed to spawn thread"));
    }

    int status = 0;
    const int wait_err = wait_for_exit(group, status);
    {
        std::lock_guard lk(mu);
        exited = true;
    }
    cv.notify_all();
    timer->join();
    deadline.arm(limits.output_grace);
    out_reader->join();
    err_reader->join();
    // The run ends with the shell: background jobs and escaped processes end with it.
    for (pid_t p : end_leftovers(group, marker)) run.not_ended.push_back(p);
    if (wait_err)
        run.wait_error = os_error_text(wait_err);
    else if (WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    return run;
}

class SystemRunner final : public ProcessRunner {
  public:
    Result<ProcessOutput> run(const std::vector<std::string>& argv) override {
        Pipe out, err;
        if (!out.open() || !err.open()) return fail(os_error_text(errno));
        auto pid = spawn(argv, DEV_NULL, out.wr, err.wr);
        if (!pid) return fail(pid.error());
        out.close_write();
        err.close_write();
        ProcessOutput r;
        read_both(out.rd, err.rd, &r.out, &r.err);
        reap(*pid, r.exit_code, r.signal);
        return r;
    }

    Result<void> start(const std::vector<std::string>& argv,
                       std::function<void(ProcessExit)> on_exit) override {
        auto err = std::make_shared<Pipe>();
        if (!err->open()) return fail(os_error_text(errno));
        auto pid = spawn(argv, DEV_NULL, DEV_NULL, err->wr);
        if (!pid) return fail(pid.error());
        err->close_write();
        // The waiter reaps the child, so no zombie is left whatever the caller does.
        std::thread([pid = *pid, err, on_exit = std::move(on_exit)] {
            name_this_thread("zr-childwait");
            ProcessExit e;
            read_both(-1, err->rd, nullptr, &e.err);
            reap(pid, e.exit_code, e.signal);
            if (on_exit) on_exit(std::move(e));
        }).detach();
        return {};
    }

    Result<ShellRun> run_shell(const std::string& command, const ShellLimits& limits) override {
        return run_shell_limited(command, limits);
    }

    Result<void> kill_process(int pid) override {
        if (::kill(pid, SIGKILL) != 0) return fail_os(errno);
        return {};
    }
};

std::mutex g_mu;
std::shared_ptr<ProcessRunner>& installed() {
    static std::shared_ptr<ProcessRunner> r;
    return r;
}

}  // namespace

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        if (kv.starts_with("VEMTO_")) continue;
        env.emplace_back(kv);
    }
    return env;
}

std::shared_ptr<ProcessRunner> system_process_runner() {
    static auto r = std::make_shared<SystemRunner>();
    return r;
}

Result<ProcessExit> run_own_program(const std::vector<std::string>& args) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(Error(ErrorKind::not_found, "no path of this program: " + os_error_text(ec)));
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = spawn(argv, INHERITED, INHERITED, INHERITED);
    if (!pid) return fail(pid.error());
    ProcessExit e;
    reap(*pid, e.exit_code, e.signal);
    return e;
}

std::shared_ptr<ProcessRunner> process_runner() {
    std::lock_guard lk(g_mu);
    auto& r = installed();
    return r ? r : system_process_runner();
}

std::shared_ptr<ProcessRunner> set_process_runner(std::shared_ptr<ProcessRunner> r) {
    std::lock_guard lk(g_mu);
    auto old = std::move(installed());
    installed() = std::move(r);
    return old;
}

}  // namespace zr::platform
