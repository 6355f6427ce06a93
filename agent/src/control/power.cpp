#include "control/power.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/process_runner.hpp"
#include "util/env.hpp"
#include "util/logging.hpp"

namespace zr {
namespace {

constexpr const char* LOG = "zr_agent::power";

// A new inhibitor every 30 s, each held 40 s, so two always overlap by 10 s.
constexpr auto KEEP_AWAKE_PERIOD = std::chrono::seconds(30);
constexpr const char* KEEP_AWAKE_HOLD_SECONDS = "40";
// The audit session id of a process that has none.
constexpr std::string_view NO_AUDIT_SESSION = "4294967295";

// logind session ids are short runs of letters and digits.
bool valid_session_id(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string exit_text(const platform::ProcessExit& e) {
    std::string why = e.exit_code ? "exit status " + std::to_string(*e.exit_code)
                                  : "ended by signal " + std::to_string(e.signal);
    std::string err = e.err;
    while (!err.empty() && std::isspace(static_cast<unsigned char>(err.back()))) err.pop_back();
    if (!err.empty()) why += ": " + err;
    return why;
}

std::atomic<bool> g_keep_awake_failing{false};
std::atomic<bool> g_keep_awake_announced{false};

}  // namespace

std::optional<std::string> choose_login_session(const std::optional<std::string>& xdg_session_id,
                                                std::string_view audit_session) {
    if (xdg_session_id && valid_session_id(*xdg_session_id)) return xdg_session_id;
    while (!audit_session.empty() && std::isspace(static_cast<unsigned char>(audit_session.back())))
        audit_session.remove_suffix(1);
    if (audit_session != NO_AUDIT_SESSION && valid_session_id(audit_session))
        return std::string(audit_session);
    return std::nullopt;
}

std::optional<std::string> own_login_session() {
    std::ifstream in("/proc/self/sessionid");
    std::string audit;
    std::getline(in, audit);
    return choose_login_session(env_raw("XDG_SESSION_ID"), audit);
}

std::optional<std::vector<std::string>> power_command(std::string_view action) {
    if (action == "lock") return std::vector<std::string>{"loginctl", "lock-session"};
    if (action == "logout") {
        // Only lock-session defaults to the caller's session; ending "no session" would be
        // refused or, worse, read as another one.
        auto session = own_login_session();
        if (!session) return std::nullopt;
        return std::vector<std::string>{"loginctl", "terminate-session", *session};
    }
    if (action == "restart") return std::vector<std::string>{"systemctl", "reboot"};
    if (action == "shutdown") return std::vector<std::string>{"systemctl", "poweroff"};
    return std::nullopt;
}

void power_action(std::string_view action) {
    ZR_INFO(LOG, "power action: {}", action);
    auto cmd = power_command(action);
    if (!cmd) {
        ZR_WARN(LOG, "power action '{}' unsupported or failed to spawn", action);
        if (action == "logout")
            ZR_WARN(LOG, "power action 'logout' failed: no login session of this agent to end");
        return;
    }
    std::string word(action);
    auto started = platform::process_runner()->start(*cmd, [word](platform::ProcessExit e) {
        if (!e.success()) ZR_WARN(LOG, "power action '{}' failed: {}", word, exit_text(e));
    });
    if (!started) {
        ZR_WARN(LOG, "power action '{}' unsupported or failed to spawn", action);
        ZR_WARN(LOG, "power action '{}' failed: {}", action, started.error().text());
    }
}

void keep_awake_once() {
    std::vector<std::string> cmd{"systemd-inhibit",      "--what=idle:sleep",
                                 "--who=Vemto",          "--why=unattended remote access",
                                 "--mode=block",         "sleep",
                                 KEEP_AWAKE_HOLD_SECONDS};
    auto on_exit = [](platform::ProcessExit e) {
        if (e.success()) {
            g_keep_awake_failing = false;
        } else if (!g_keep_awake_failing.exchange(true)) {
            ZR_WARN(LOG, "keep-awake failed, this computer is not held awake: {}", exit_text(e));
        }
    };
    auto started = platform::process_runner()->start(cmd, on_exit);
    if (!started) {
        // One line per failing stretch, not one every 30 s.
        if (!g_keep_awake_failing.exchange(true))
            ZR_WARN(LOG, "keep-awake failed, this computer is not held awake: {}",
                    started.error().text());
        return;
    }
    if (!g_keep_awake_announced.exchange(true))
        ZR_INFO("zr_agent",
                "keep-awake: unattended Mac held awake + unlocked (no idle screensaver/lock)");
}

void run_keep_awake() {
    for (;;) {
        keep_awake_once();
        std::this_thread::sleep_for(KEEP_AWAKE_PERIOD);
    }
}

void keep_awake_thread() {
    run_keep_awake();
}

}  // namespace zr
