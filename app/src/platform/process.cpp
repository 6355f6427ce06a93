#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace vemto {

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this == &o) return *this;
    this->~ChildProcess();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    reaped_ = o.reaped_;
    status_ = o.status_;
    return *this;
}

ChildProcess::~ChildProcess() {
    for (int* fd : {&in_, &out_, &err_})
        if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

void ChildProcess::close_stdin() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
}

bool ChildProcess::running() {
    if (pid_ < 0 || reaped_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    reaped_ = true;
    status_ = r == pid_ && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
}

int ChildProcess::wait() {
    if (pid_ < 0) return -1;
    if (!reaped_) {
        int st = 0;
        pid_t r;
        do r = ::waitpid(pid_, &st, 0);
        while (r < 0 && errno == EINTR);
        reaped_ = true;
        status_ = r == pid_ && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return status_;
}

void ChildProcess::kill_and_wait() {
    if (pid_ < 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    wait();
}

std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in, out, err})
            for (int k = 0; k < 2; ++k)
                if (p[k] >= 0) ::close(p[k]);
    };
    if ((options.in == Stdio::Pipe && ::pipe2(in, O_CLOEXEC) != 0) ||
        (options.out == Stdio::Pipe && ::pipe2(out, O_CLOEXEC) != 0) ||
        (options.err == Stdio::Pipe && ::pipe2(err, O_CLOEXEC) != 0)) {
        std::string e = std::strerror(errno);
        close_all();
        return std::unexpected(e);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto wire = [&](Stdio how, int child_end, int target, int flags) {
        if (how == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, child_end, target);
        if (how == Stdio::Null)
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
    };
    wire(options.in, in[0], 0, O_RDONLY);
    wire(options.out, out[1], 1, O_WRONLY);
    wire(options.err, err[1], 2, O_WRONLY);
    // Libraries open descriptors without close-on-exec (random sources, /proc files): the child
    // gets its three standard streams and nothing else of ours.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    // The child starts with default signal handling, whatever the app ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string name = kv.substr(0, eq);
        bool dropped = false;
        for (const auto& prefix : options.env_drop_prefixes) dropped |= name.starts_with(prefix);
        if (!dropped) env[name] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string program = options.program.string();
    std::vector<std::string> arg_strings{program};
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        close_all();
        return std::unexpected(std::string(std::strerror(rc)));
    }
    ChildProcess child;
    child.pid_ = pid;
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    child.in_ = in[1];
    child.out_ = out[0];
    child.err_ = err[0];
    return child;
}

std::filesystem::path own_exe_path() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace vemto
