#include "mayday/bridge_lines.hpp"

#include <unistd.h>

#include <cerrno>

#include "mayday/teardown.hpp"
#include "session/broadcasts.hpp"
#include "session/session_end.hpp"
#include "util/env.hpp"
#include "util/logging.hpp"
#include "util/runtime.hpp"
#include "util/stdout_lines.hpp"

namespace zr::mayday {
namespace {

constexpr const char* LOG = "zr_agent::mayday";

void emit(const char* name, const json& payload) {
    if (!bridged()) return;
    write_stdout_line(std::string(name) + " " + to_line_json(payload));
}

}  // namespace

bool bridged() {
    return env_is_one("ZR_UI_BRIDGE");
}

std::string console_box(const std::string& code) {
    return "\n  ┌─────────────────────────────────────┐\n  │  Your support code:  " + code +
           "          │\n  │  Give this to your helper to connect. │\n"
           "  └─────────────────────────────────────┘\n\n";
}

void emit_mayday_invite(const MaydayInvite& invite) {
    // The code passed the six-digit check; the box carries nothing else from outside.
    log::write_console_text(console_box(invite.code));
    emit("ZR_MAYDAY_INVITE", json{{"code", invite.code},
                                  {"expiresAt", invite.expires_at},
                                  {"joinUrl", invite.join_url},
                                  {"scopes", invite.scopes}});
}

void emit_mayday_approval(const MaydayApproval& a) {
    emit("ZR_MAYDAY_APPROVAL",
         json{{"approvalNonce", a.approval_nonce},
              {"expiresAt", a.expires_at},
              {"helper", {{"email", a.helper_email}, {"verified", a.helper_verified}}},
              {"requestId", a.request_id},
              {"scopes", a.scopes},
              {"stage", stage_name(a.stage)}});
}

void emit_mayday_active(const std::string& session, const std::string& request_id,
                        const ScopeList& scopes) {
    emit("ZR_MAYDAY_ACTIVE",
         json{{"requestId", request_id}, {"scopes", scopes}, {"session", session}});
}

void emit_mayday_cancelled(const std::string& request_id, const std::string& approval_nonce,
                           const std::string& code, const std::string& reason) {
    emit("ZR_MAYDAY_CANCELLED", json{{"approvalNonce", approval_nonce},
                                     {"code", code},
                                     {"reason", reason},
                                     {"requestId", request_id}});
}

void emit_mayday_ended(const std::string& session, const std::string& reason) {
    emit("ZR_MAYDAY_ENDED", json{{"reason", reason}, {"session", session}});
}

void emit_mayday_error(const std::optional<std::string>& code, const std::string& message,
                       std::optional<uint64_t> retry_after, bool invite_active) {
    json p = {{"inviteActive", invite_active}, {"message", message}};
    if (code) p["code"] = *code;
    if (retry_after) p["retryAfter"] = *retry_after;
    emit("ZR_MAYDAY_ERROR", p);
}

void emit_bare_line(const char* name) {
    if (bridged()) write_stdout_line(name);
}

void handle_bridge_line(std::string_view line, PendingApprovals* pending,
                        const MaydayControls* controls) {
    if (line == "ZR_MAYDAY_ROTATE") {
        if (controls) controls->control.send(MaydayControl::rotate);
        return;
    }
    if (line == "ZR_MAYDAY_REVOKE") {
        if (controls && controls->local_stop) local_mayday_stop(controls->local_stop);
        if (controls) controls->control.send(MaydayControl::revoke);
        return;
    }
    if (line == "ZR_END_SESSION") {
        broadcast_end_session();
        return;
    }
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) return;
    std::string_view name = line.substr(0, blank);
    std::string arg(line.substr(blank + 1));
    if (name == "ZR_APPROVE" || name == "ZR_DENY") {
        if (pending) pending->answer(arg, name == "ZR_APPROVE");
    } else if (name == "ZR_CHAT_SEND") {
        auto j = parse_json(arg);
        if (j && j->is_object() && j->contains("text") && (*j)["text"].is_string())
            chat_broadcast()->publish((*j)["text"].get<std::string>());
    } else if (name == "ZR_MAYDAY_DECISION") {
        if (!controls) return;
        if (auto d = parse_mayday_decision(arg)) controls->decisions.send(std::move(*d));
    }
}

}  // namespace zr::mayday

namespace zr {

boost::asio::awaitable<void> ui_bridge_command_reader(std::shared_ptr<PendingApprovals> pending,
                                                      std::shared_ptr<MaydayControls> controls) {
    auto reader = std::make_shared<mayday::BridgeLineReader>(STDIN_FILENO);
    auto job = [reader] { return reader->next(); };
    for (;;) {
        auto input = co_await run_blocking(job);
        if (!input) break;
        if (std::holds_alternative<mayday::OversizedLine>(*input)) {
            ZR_WARN(mayday::LOG, "skipped an input line longer than {} bytes",
                    mayday::MAX_BRIDGE_LINE_BYTES);
            continue;
        }
        mayday::handle_bridge_line(std::get<std::string>(*input), pending.get(), controls.get());
    }
    if (controls) {
        if (controls->local_stop) mayday::local_mayday_stop(controls->local_stop);
        controls->control.send(mayday::MaydayControl::revoke);
    }
}

}  // namespace zr
