// The reader of the desktop app's lines on standard input: approval answers, host chat and
// the end of all sessions. Lines of the support invitation act only when its controls are given.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "core/dispatcher.hpp"
#include "core/entry_points.hpp"
#include "core/logging.hpp"
#include "session/session_end.hpp"
#include "util/runtime.hpp"

namespace zr {

namespace {
std::optional<std::string> read_stdin_line() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}
}  // namespace

boost::asio::awaitable<void> ui_bridge_command_reader(std::shared_ptr<PendingApprovals> pending,
                                                      std::shared_ptr<MaydayControls>) {
    for (;;) {
        auto job = [] { return read_stdin_line(); };
        auto line = co_await run_blocking(std::move(job));
        if (!line) co_return;
        std::string_view l = *line;
        auto arg = [&](std::string_view name) -> std::optional<std::string> {
            if (!l.starts_with(name) || l.size() <= name.size() + 1 || l[name.size()] != ' ')
                return std::nullopt;
            return std::string(l.substr(name.size() + 1));
        };
        if (auto id = arg("ZR_APPROVE")) {
            if (pending) pending->answer(*id, true);
        } else if (auto id2 = arg("ZR_DENY")) {
            if (pending) pending->answer(*id2, false);
        } else if (l == "ZR_END_SESSION") {
            broadcast_end_session();
        } else if (auto payload = arg("ZR_CHAT_SEND")) {
            auto j = parse_json(*payload);
            if (j && j->is_object() && j->contains("text") && (*j)["text"].is_string())
                chat_broadcast()->publish((*j)["text"].get<std::string>());
        }
    }
}

}  // namespace zr
