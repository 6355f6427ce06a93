#include "services/agent_slot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/build_settings.hpp"
#include "services/session.hpp"

namespace vemto {

namespace {
constexpr std::size_t READ_CHUNK = 8192;     // one read of the agent's output
constexpr std::size_t MAX_SESSION_ID = 128;  // the longest session id an approval line carries
constexpr std::string_view APPROVAL_PREFIX = "ZR_APPROVAL_REQUEST ";

void spawn_detached(auto&& body) {
    try {
        std::thread(std::forward<decltype(body)>(body)).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

bool is_session_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_SESSION_ID) return false;
    for (unsigned char c : id)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

}  // namespace

bool AgentInput::answer(const std::string& session, bool allow) {
    if (!is_session_id(session)) return false;
    std::string line = std::string(allow ? "ZR_APPROVE " : "ZR_DENY ") + session + "\n";
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return false;
    ssize_t n;
    do n = ::write(fd_, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(line.size());
}

void AgentInput::close() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::optional<std::filesystem::path> agent_exe_path() {
#ifdef VEMTO_TEST_HOOKS
    if (const char* test = std::getenv("VEMTO_TEST_AGENT_EXE"); test && *test) return test;
#endif
    auto own = own_exe_path();
    if (own.empty() || !own.has_parent_path()) return std::nullopt;
    auto path = own.parent_path() / "zr-agent";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

bool agent_child_running(AgentSlot& slot) {
    return slot.child && slot.child->running();
}

std::expected<void, std::string> start_unattended_agent(AgentSlot& slot) {
    if (agent_child_running(slot)) return {};
    auto exe = slot.program ? slot.program : agent_exe_path();
    if (!exe)
        return std::unexpected(
            std::string("couldn't start zr-agent: it is not in the app's folder"));
    SpawnOptions o;
    o.program = *exe;
    o.args = {"run"};
    o.env = {{"ZR_APP_VERSION", APP_VERSION},
             {"ZR_APP_BUILD", std::to_string(APP_BUILD)},
             {"ZR_PARENT_PID", std::to_string(::getpid())}};
    // A pipe the app holds: the agent never reads the app's terminal, and approval answers go
    // there.
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    auto child = spawn_process(o);
    if (!child) return std::unexpected("couldn't start zr-agent: " + child.error());
    // Cleared only once the new agent runs, so a failed start keeps the notice.
    slot.enroll_required->store(false);
    int in_fd = child->take_stdin();
    // An answer is written from the UI thread: it must never wait on a full pipe.
    if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    auto input = std::make_shared<AgentInput>(in_fd);
    if (int fd = child->take_stdout(); fd >= 0) {
        WatcherHooks hooks{slot.enroll_required, slot.update_check, input, slot.signals};
        spawn_detached([hooks = std::move(hooks), fd]() mutable {
            agent_output_watcher(std::move(hooks), fd);
        });
    }
    if (slot.child) slot.child->running();  // reaps an ended predecessor
    if (slot.input) slot.input->close();
    slot.child = std::move(*child);
    slot.input = std::move(input);
    return {};
}

void stop_child(AgentSlot& slot) {
    if (slot.input) slot.input->close();
    slot.input.reset();
    if (!slot.child) return;
    ChildProcess child = std::move(*slot.child);
    slot.child.reset();
    child.kill_and_wait();
}

AgentLine parse_agent_line(std::string_view line) {
    using K = AgentLine::Kind;
    if (line == "ZR_ENROLL_REQUIRED") return {K::EnrollRequired, {}};
    if (line == "ZR_UPDATE_NOW") return {K::UpdateNow, {}};
    if (line.starts_with(APPROVAL_PREFIX)) {
        auto id = line.substr(APPROVAL_PREFIX.size());
        if (is_session_id(id)) return {K::ApprovalRequest, std::string(id)};
    }
    return {};
}

void agent_output_watcher(WatcherHooks hooks, int fd) {
    std::string pending;
    char buf[READ_CHUNK];
    // One check at a time, off this thread so reading goes on; a request that comes during a
    // check is remembered (one, however many come) and runs right after it.
    std::mutex check_mutex;
    bool checking = false, check_again = false;
    std::thread check_thread;
    auto handle = [&](std::string line) {
        if (line.ends_with('\r')) line.pop_back();
        if (!is_valid_utf8(line)) return;  // skipped: the next line may be a signal
        AgentLine parsed = parse_agent_line(line);
        switch (parsed.kind) {
            case AgentLine::Kind::EnrollRequired:
                if (hooks.enroll_required) hooks.enroll_required->store(true);
                std::fputs(
                    "Vemto: this PC is no longer registered on the account. Re-run the "
                    "installer to sign in again.\n",
                    stderr);
                break;
            case AgentLine::Kind::UpdateNow: {
                if (!hooks.update_check) break;
                {
                    std::lock_guard lock(check_mutex);
                    if (checking) {
                        check_again = true;
                        break;
                    }
                    checking = true;
                }
                if (check_thread.joinable()) check_thread.join();
                try {
                    check_thread = std::thread([&, check = hooks.update_check] {
                        for (;;) {
                            auto why = check();
                            std::fprintf(stderr, "Vemto: update failed: %s\n", why.c_str());
                            std::lock_guard lock(check_mutex);
                            if (!std::exchange(check_again, false)) {
                                checking = false;
                                return;
                            }
                        }
                    });
                } catch (const std::system_error&) {
                    std::fputs("failed to spawn thread\n", stderr);
                    std::abort();
                }
                break;
            }
            case AgentLine::Kind::ApprovalRequest:
                if (hooks.input && hooks.signals.approval)
                    hooks.signals.approval(hooks.input, parsed.session);
                break;
            case AgentLine::Kind::Other:
                break;
        }
    };
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0 && !pending.empty()) handle(std::move(pending));
            break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            handle(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    ::close(fd);
    if (hooks.input && hooks.signals.ended) hooks.signals.ended(hooks.input);
    if (check_thread.joinable()) check_thread.join();
}

void agent_output_watcher(std::shared_ptr<std::atomic<bool>> enroll_required,
                          std::function<std::string()> update_check, int fd) {
    agent_output_watcher(WatcherHooks{std::move(enroll_required), std::move(update_check), {}, {}},
                         fd);
}

}  // namespace vemto
