#include "platform/devtools_pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vemto {
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Our ends of the pipes sit above the two descriptors the browser expects, so that moving its
// ends into place never lands on one of them.
constexpr int LOWEST_OWN_FD = 10;
constexpr int BROWSER_IN_FD = 3, BROWSER_OUT_FD = 4;

int lift(int fd) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, LOWEST_OWN_FD);
    ::close(fd);
    return moved;
}

}  // namespace

std::expected<std::unique_ptr<DevToolsPipe>, std::string> DevToolsPipe::launch(
    const std::string& program, const std::vector<std::string>& args, EventHandler on_event,
    std::function<void()> on_gone) {
    int cmd[2], evt[2];
    if (::pipe2(cmd, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (::pipe2(evt, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(cmd[0]);
        ::close(cmd[1]);
        return std::unexpected(std::string(std::strerror(e)));
    }
    for (int* fd : {&cmd[0], &cmd[1], &evt[0], &evt[1]}) *fd = lift(*fd);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, cmd[0], BROWSER_IN_FD);
    posix_spawn_file_actions_adddup2(&fa, evt[1], BROWSER_OUT_FD);
    posix_spawn_file_actions_addclosefrom_np(&fa, BROWSER_OUT_FD + 1);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(cmd[0]);
    ::close(evt[1]);
    if (rc != 0) {
        ::close(cmd[1]);
        ::close(evt[0]);
        return std::unexpected(program + ": " + std::strerror(rc));
    }
    std::unique_ptr<DevToolsPipe> p(new DevToolsPipe());
    p->pid_ = pid;
    p->to_browser_ = cmd[1];
    p->on_event_ = std::move(on_event);
    p->on_gone_ = std::move(on_gone);
    int from_browser = evt[0];
    p->reader_ = std::thread([raw = p.get(), from_browser] { raw->read_loop(from_browser); });
    return p;
}

DevToolsPipe::~DevToolsPipe() {
    close(std::chrono::seconds(2));
    if (reader_.joinable()) reader_.join();
}

bool DevToolsPipe::gone() const {
    std::lock_guard lk(mu_);
    return gone_;
}

bool DevToolsPipe::send(const json& message) {
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\0');
    std::lock_guard lk(write_mu_);
    if (to_browser_ < 0) return false;
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(to_browser_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<json, std::string> DevToolsPipe::call(const std::string& method, json params,
                                                    const std::string& session,
                                                    std::chrono::milliseconds limit) {
    auto waiter = std::make_shared<Pending>();
    long id;
    {
        std::lock_guard lk(mu_);
        if (gone_) return std::unexpected(std::string("the browser has closed"));
        id = ++next_id_;
        pending_[id] = waiter;
    }
    json m = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) m["sessionId"] = session;
    if (!send(m)) {
        std::lock_guard lk(mu_);
        pending_.erase(id);
        return std::unexpected(std::string("the browser does not take commands"));
    }
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return waiter->reply.has_value() || gone_; });
    pending_.erase(id);
    if (!waiter->reply) {
        return std::unexpected(gone_ ? std::string("the browser has closed")
                                     : method + " got no answer");
    }
    const json& r = *waiter->reply;
    if (r.contains("error")) {
        const json& e = r["error"];
        std::string text = e.is_object() && e.contains("message") && e["message"].is_string()
                               ? e["message"].get<std::string>()
                               : e.dump();
        return std::unexpected(method + ": " + text);
    }
    return r.contains("result") ? r["result"] : json::object();
}

void DevToolsPipe::post(const std::string& method, json params, const std::string& session) {
    long id;
    {
        std::lock_guard lk(mu_);
        id = ++next_id_;
    }
    json m = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) m["sessionId"] = session;
    send(m);
}

void DevToolsPipe::read_loop(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = buf.find('\0', start)) != std::string::npos; start = end + 1) {
            json m = json::parse(std::string_view(buf).substr(start, end - start), nullptr, false);
            if (!m.is_object()) continue;
            if (m.contains("id") && m["id"].is_number_integer()) {
                std::lock_guard lk(mu_);
                if (auto it = pending_.find(m["id"].get<long>()); it != pending_.end()) {
                    it->second->reply = std::move(m);
                    cv_.notify_all();
                }
            } else if (on_event_) {
                on_event_(m);
            }
        }
        buf.erase(0, start);
    }
    ::close(fd);
    {
        std::lock_guard lk(mu_);
        gone_ = true;
        cv_.notify_all();
    }
    if (on_gone_) on_gone_();
}

void DevToolsPipe::close(std::chrono::milliseconds grace) {
    if (pid_ < 0 || reaped_) return;
    post("Browser.close");
    auto deadline = Clock::now() + grace;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reaped_ = true;
    std::lock_guard lk(write_mu_);
    if (to_browser_ >= 0) ::close(std::exchange(to_browser_, -1));
}

}  // namespace vemto
