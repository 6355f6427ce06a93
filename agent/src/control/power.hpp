#pragma once
// Power actions (lock, log out, restart, shut down) and keep-awake, through the process runner.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

// Starts the action's program and returns at once; never fails to its caller. A word other
// than "lock", "logout", "restart" or "shutdown" (exact case) starts nothing.
void power_action(std::string_view action);

// The command of an action, or nullopt for an unknown word or a log-out without a session.
std::optional<std::vector<std::string>> power_command(std::string_view action);

// The agent's own login session: XDG_SESSION_ID, else the kernel's audit session of the process.
std::optional<std::string> own_login_session();
// The choice itself: `xdg_session_id` when it is a plain id, else `audit_session` (the text of
// /proc/self/sessionid) unless it says the process has none.
std::optional<std::string> choose_login_session(const std::optional<std::string>& xdg_session_id,
                                                std::string_view audit_session);

// Body of the keep-awake thread: renews an idle and sleep inhibitor every 30 s, forever.
[[noreturn]] void run_keep_awake();

// One renewal. The start-up line is logged at the first inhibitor that could be started; a
// failure is logged once per failing stretch.
void keep_awake_once();

// Body of the keep-awake thread.
void keep_awake_thread();

}  // namespace zr
