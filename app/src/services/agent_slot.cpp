#include "services/agent_slot.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <thread>

#include "services/session.hpp"

namespace vemto {

namespace {
constexpr std::size_t READ_CHUNK = 8192;  // one read of the agent's output
}

std::optional<std::filesystem::path> agent_exe_path() {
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
    auto exe = agent_exe_path();
    if (!exe)
        return std::unexpected(
            std::string("couldn't start zr-agent: it is not in the app's folder"));
    SpawnOptions o;
    o.program = *exe;
    o.args = {"run"};
    o.env = {{"ZR_APP_VERSION", APP_VERSION},
             {"ZR_APP_BUILD", APP_BUILD},
             {"ZR_PARENT_PID", std::to_string(::getpid())}};
    // A pipe the app holds: the agent never reads the app's terminal.
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    auto child = spawn_process(o);
    if (!child) return std::unexpected("couldn't start zr-agent: " + child.error());
    // Cleared only once the new agent runs, so a failed start keeps the notice.
    slot.enroll_required->store(false);
    if (int fd = child->take_stdout(); fd >= 0) {
        try {
            std::thread(agent_output_watcher, slot.enroll_required, slot.update_check, fd).detach();
        } catch (const std::system_error&) {
            std::fputs("failed to spawn thread\n", stderr);
            std::abort();
        }
    }
    if (slot.child) slot.child->running();  // reaps an ended predecessor
    slot.child = std::move(*child);
    return {};
}

void stop_child(AgentSlot& slot) {
    if (!slot.child) return;
    ChildProcess child = std::move(*slot.child);
    slot.child.reset();
    child.kill_and_wait();
}

AgentLine classify_agent_line(std::string_view line) {
    if (line.find("ZR_ENROLL_REQUIRED") != std::string_view::npos) return AgentLine::EnrollRequired;
    if (line.find("ZR_UPDATE_NOW") != std::string_view::npos) return AgentLine::UpdateNow;
    return AgentLine::Other;
}

void agent_output_watcher(std::shared_ptr<std::atomic<bool>> enroll_required,
                          std::function<std::string()> update_check, int fd) {
    std::string pending;
    char buf[READ_CHUNK];
    auto handle = [&](std::string line) {
        if (line.ends_with('\r')) line.pop_back();
        if (!is_valid_utf8(line)) return false;
        switch (classify_agent_line(line)) {
            case AgentLine::EnrollRequired:
                enroll_required->store(true);
                std::fputs(
                    "Vemto: this PC is no longer registered on the account. Re-run the "
                    "installer to sign in again.\n",
                    stderr);
                break;
            case AgentLine::UpdateNow:
                if (update_check) {
                    auto why = update_check();
                    std::fprintf(stderr, "Vemto: update failed: %s\n", why.c_str());
                }
                break;
            case AgentLine::Other:
                break;
        }
        return true;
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
        bool ok = true;
        while (ok && (nl = pending.find('\n')) != std::string::npos) {
            ok = handle(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        if (!ok) break;
    }
    ::close(fd);
}

}  // namespace vemto
