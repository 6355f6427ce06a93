#include "support/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace zr::test {
namespace {

bool inherited_is_dropped(std::string_view name) {
    return name.starts_with("ZR_") || name.starts_with("VEMTO_") || name == "SPDLOG_LEVEL";
}

}  // namespace

std::string agent_bin() {
    return ZR_AGENT_BIN;
}
std::string test_service_bin() {
    return ZR_TEST_SERVICE_BIN;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zr-e2e.XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TestHome::TestHome() {
    for (auto p :
         {home() / "Documents", appdata(), xdg_config(), tmp(), stand_in_bin(), root() / "answers"})
        std::filesystem::create_directories(p);
    for (std::string name :
         {"loginctl", "systemctl", "systemd-inhibit", "lp", "lpstat", "xdg-open"}) {
        auto answers = (root() / "answers" / name).string();
        std::string script = "#!/bin/sh\nline=" + name +
                             "\nfor a in \"$@\"; do line=\"$line\t$a\"; done\n"
                             "printf '%s\\n' \"$line\" >> '" +
                             (root() / "calls.log").string() +
                             "'\n"
                             "[ -f '" +
                             answers + ".out' ] && cat '" + answers +
                             ".out'\n"
                             "[ -f '" +
                             answers + ".status' ] && exit \"$(cat '" + answers +
                             ".status')\"\n"
                             "exit 0\n";
        auto path = stand_in_bin() / name;
        std::ofstream(path) << script;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
}

std::map<std::string, std::optional<std::string>> TestHome::env() const {
    const char* path = std::getenv("PATH");
    return {{"HOME", home().string()},
            {"APPDATA", appdata().string()},
            {"XDG_CONFIG_HOME", xdg_config().string()},
            {"TMPDIR", tmp().string()},
            {"PATH", stand_in_bin().string() + ":" + (path ? path : "/usr/bin:/bin")}};
}

std::vector<std::vector<std::string>> TestHome::stand_in_calls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(root() / "calls.log");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> argv;
        size_t at = 0;
        for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            argv.push_back(line.substr(at, tab - at));
        argv.push_back(line.substr(at));
        calls.push_back(std::move(argv));
    }
    return calls;
}

void TestHome::stand_in_answer(const std::string& program, const std::string& out,
                               int status) const {
    auto base = root() / "answers" / program;
    std::ofstream(base.string() + ".out") << out;
    std::ofstream(base.string() + ".status") << status;
}

Process::Process(SpawnOptions o) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(kv.substr(0, eq));
        if (inherited_is_dropped(name)) continue;
        env[name] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [k, v] : o.env) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings{o.program};
    arg_strings.insert(arg_strings.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2], err[2], exec_err[2];
    bool want_stdin = o.stdin_bytes.has_value() || o.stdin_pipe;
    if ((want_stdin && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(exec_err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    int devnull = want_stdin ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::string cwd = o.cwd.string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(want_stdin ? in[0] : devnull, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The test's own sockets (a stand-in service's listener) must not live on in the child.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            int e = errno;
            (void)!::write(exec_err[1], &e, sizeof e);
            ::_exit(127);
        }
        ::sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        int e = errno;
        (void)!::write(exec_err[1], &e, sizeof e);
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also from here, so the group exists before any kill
    if (devnull >= 0) ::close(devnull);
    if (want_stdin) ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(exec_err[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(exec_err[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(exec_err[0]);
    if (n > 0) {
        int st;
        ::waitpid(pid_, &st, 0);
        ::close(out[0]);
        ::close(err[0]);
        if (want_stdin) ::close(in[1]);
        throw std::runtime_error("cannot start " + o.program + ": " + std::strerror(child_errno));
    }

    stdin_fd_ = want_stdin ? in[1] : -1;
    out_fd_ = out[0];
    err_fd_ = err[0];
    pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    reader_ = std::thread([this] { reader_loop(); });

    if (o.stdin_bytes) {
        write_stdin(*o.stdin_bytes);
        if (!o.stdin_pipe) close_stdin();
    }
}

Process::~Process() {
    kill();
    wait_exit(10s);
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    close_stdin();
    for (int fd : {out_fd_, err_fd_, pid_fd_, wake_fd_})
        if (fd >= 0) ::close(fd);
}

void Process::reader_loop() {
    char buf[65536];
    for (;;) {
        pollfd fds[4];
        int n = 0;
        int i_out = -1, i_err = -1, i_pid = -1;
        {
            std::lock_guard lk(mu_);
            if (!out_eof_) {
                i_out = n;
                fds[n++] = {out_fd_, POLLIN, 0};
            }
            if (!err_eof_) {
                i_err = n;
                fds[n++] = {err_fd_, POLLIN, 0};
            }
            if (!status_) {
                i_pid = n;
                fds[n++] = {pid_fd_, POLLIN, 0};
            }
        }
        int i_wake = n;
        fds[n++] = {wake_fd_, POLLIN, 0};
        if (i_out < 0 && i_err < 0 && i_pid < 0) return;
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[i_wake].revents) return;
        for (auto [idx, is_out] : {std::pair{i_out, true}, std::pair{i_err, false}}) {
            if (idx < 0 || !fds[idx].revents) continue;
            ssize_t r = ::read(fds[idx].fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            std::lock_guard lk(mu_);
            if (r <= 0) {
                (is_out ? out_eof_ : err_eof_) = true;
            } else {
                std::string& raw = is_out ? out_ : err_;
                std::vector<std::string>& list = is_out ? out_list_ : err_list_;
                size_t& split = is_out ? out_split_ : err_split_;
                raw.append(buf, static_cast<size_t>(r));
                for (size_t nl; (nl = raw.find('\n', split)) != std::string::npos; split = nl + 1)
                    list.push_back(raw.substr(split, nl - split));
            }
            cv_.notify_all();
        }
        if (i_pid >= 0 && fds[i_pid].revents) {
            int st = 0;
            pid_t w = ::waitpid(pid_, &st, WNOHANG);
            if (w == pid_) {
                std::lock_guard lk(mu_);
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                cv_.notify_all();
            }
        }
    }
}

bool Process::write_stdin(std::string_view bytes) {
    if (stdin_fd_ < 0) return false;
    while (!bytes.empty()) {
        ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void Process::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

std::optional<std::string> Process::wait_line(const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds timeout, Stream stream,
                                              size_t from) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mu_);
    const std::vector<std::string>& lines = stream == Stream::out ? out_list_ : err_list_;
    for (size_t i = from;;) {
        for (; i < lines.size(); ++i)
            if (match(lines[i])) return lines[i];
        bool eof = stream == Stream::out ? out_eof_ : err_eof_;
        if (eof) return std::nullopt;
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            for (; i < lines.size(); ++i)
                if (match(lines[i])) return lines[i];
            return std::nullopt;
        }
    }
}

std::optional<std::string> Process::wait_line_containing(std::string_view needle,
                                                         std::chrono::milliseconds timeout,
                                                         Stream stream, size_t from) {
    std::string n(needle);
    return wait_line([&](const std::string& l) { return l.find(n) != std::string::npos; }, timeout,
                     stream, from);
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return status_.has_value(); });
    return status_;
}

std::optional<int> Process::wait_finished(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return status_ && out_eof_ && err_eof_; }))
        return std::nullopt;
    return status_;
}

std::string Process::out() const {
    std::lock_guard lk(mu_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard lk(mu_);
    return err_;
}

std::vector<std::string> Process::out_lines() const {
    std::lock_guard lk(mu_);
    return out_list_;
}
std::vector<std::string> Process::err_lines() const {
    std::lock_guard lk(mu_);
    return err_list_;
}

void Process::signal(int sig) {
    {
        std::lock_guard lk(mu_);
        if (status_) return;  // reaped: the id may belong to someone else now
    }
    ::kill(-pid_, sig);
    ::kill(pid_, sig);
}

void Process::kill() {
    bool reaped;
    {
        std::lock_guard lk(mu_);
        reaped = status_.has_value();
    }
    // The group outlives its leader while anything the program started still runs.
    ::kill(-pid_, SIGKILL);
    if (!reaped) ::kill(pid_, SIGKILL);
}

std::unique_ptr<Process> spawn_agent(const TestHome& home, std::vector<std::string> args,
                                     std::map<std::string, std::optional<std::string>> env,
                                     std::optional<std::string> stdin_bytes, bool stdin_pipe) {
    SpawnOptions o;
    o.program = agent_bin();
    o.args = std::move(args);
    o.env = home.env();
    for (auto& [k, v] : env) o.env[k] = v;
    o.stdin_bytes = std::move(stdin_bytes);
    o.stdin_pipe = stdin_pipe;
    o.cwd = home.root();
    return std::make_unique<Process>(std::move(o));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zr::test
