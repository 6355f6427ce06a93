#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "util/os_error.hpp"
#include "util/thread_name.hpp"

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

// Spawns argv with the given descriptors as its standard streams and child_environment().
// Other descriptors of the agent are not passed on.
Result<pid_t> spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env = child_environment();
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
