#include "mayday/mayday_messages.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "session/capabilities.hpp"

namespace zr::mayday {
namespace {

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// 8-4-4-4-12 hexadecimal digits joined by "-"; `digit` decides which digits count.
template <typename Digit>
bool canonical_uuid(std::string_view s, Digit digit) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !digit(s[i])) return false;
    }
    return true;
}

std::optional<std::string> string_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

const char* control_name(MaydayControl c) {
    return c == MaydayControl::rotate ? "Rotate" : "Revoke";
}
const char* stage_name(ApprovalStage s) {
    return s == ApprovalStage::view ? "view" : "control";
}

Result<Access> parse_access(const std::vector<std::string>& args) {
    auto it = std::find(args.begin(), args.end(), "--access");
    if (it == args.end() || std::next(it) == args.end())
        return fail("MAYDAY requires --access view|control");
    const std::string& v = *std::next(it);
    if (v == "view") return Access::view;
    if (v == "control") return Access::control;
    return fail("--access must be exactly 'view' or 'control'");
}

std::optional<std::string> qr_join_link(std::string_view url) {
    // An absolute URI: scheme ":" "//" authority [path] [query] [fragment], no blanks or controls.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    std::string web;
    if (scheme == "ws")
        web = "http";
    else if (scheme == "wss")
        web = "https";
    else
        return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    return web + "://" + std::string(authority) + "/connect/qr#v=1&t=";
}

json build_mayday_registration(const MaydayResume& resume, Access access) {
    json reg = {{"t", "register"},
                {"role", "agent-mayday"},
                {"name", MAYDAY_HOST_NAME},
                {"protocol", MAYDAY_PROTOCOL},
                {"features", capabilities_record(rtp_video_allowed())},
                {"scopes", access_scopes(access)}};
    if (is_six_digit_code(resume.code) && is_valid_token(resume.scan_token) &&
        is_valid_token(resume.resume_token)) {
        reg["code"] = resume.code;
        reg["scanToken"] = resume.scan_token;
        reg["resumeToken"] = resume.resume_token;
    }
    return reg;
}

std::optional<MaydayInvite> validate_mayday_registration(const ServerMsg& reply, uint64_t now_ms,
                                                         const std::string& join_prefix,
                                                         Access access) {
    auto* r = reply.get<ServerMsg::Registered>();
    if (!r || !r->device_id || !r->code || !r->scan_token || !r->resume_token || !r->expires_at ||
        !r->join_url || !r->scopes || !r->protocol)
        return std::nullopt;
    if (!is_mayday_id(*r->device_id) || !is_six_digit_code(*r->code)) return std::nullopt;
    if (!is_valid_token(*r->scan_token) || !is_valid_token(*r->resume_token)) return std::nullopt;
    if (*r->expires_at <= now_ms || *r->protocol != MAYDAY_PROTOCOL) return std::nullopt;
    if (!scopes_match_access(r->scopes, access)) return std::nullopt;
    if (*r->join_url != join_prefix + *r->scan_token) return std::nullopt;
    return MaydayInvite{*r->code,     *r->scan_token,           *r->resume_token,
                        *r->join_url, *parse_scopes(r->scopes), *r->expires_at};
}

std::optional<MaydayApproval> validate_approval_request(const std::string& request_id,
                                                        const std::string& approval_nonce,
                                                        const std::string& helper_email,
                                                        bool helper_verified, const json& scopes,
                                                        std::optional<uint64_t> expires_at,
                                                        uint64_t now_ms, uint64_t invite_expires_at,
                                                        Access access) {
    auto list = parse_scopes(scopes);
    if (!list) return std::nullopt;
    for (auto& w : *list)
        if (!scope_allowed(w, access)) return std::nullopt;
    if (helper_email.empty() || helper_email.size() > 254) return std::nullopt;
    for (unsigned char c : helper_email)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (!is_uuid_v4(request_id) || !is_valid_token(approval_nonce)) return std::nullopt;
    if (!expires_at || now_ms >= *expires_at || *expires_at > invite_expires_at)
        return std::nullopt;
    return MaydayApproval{request_id, approval_nonce, helper_email,       helper_verified,
                          *list,      *expires_at,    ApprovalStage::view};
}

std::optional<MaydayDecision> parse_mayday_decision(std::string_view text) {
    if (text.empty() || text.size() > MAX_DECISION_BYTES) return std::nullopt;
    // The reader keeps the last of two equal keys; a repeated key refuses the line instead.
    std::set<std::string> keys;
    bool repeated = false;
    json::parser_callback_t seen = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 &&
            !keys.insert(parsed.get<std::string>()).second)
            repeated = true;
        return true;
    };
    json j;
    try {
        j = json::parse(text.begin(), text.end(), seen);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (repeated || !j.is_object() || j.size() != 4) return std::nullopt;
    auto id = string_of(j, "requestId");
    auto nonce = string_of(j, "approvalNonce");
    auto stage = string_of(j, "stage");
    auto allow = j.find("allow");
    if (!id || !nonce || !stage || allow == j.end() || !allow->is_boolean()) return std::nullopt;
    if (!is_uuid_v4(*id) || !is_valid_token(*nonce)) return std::nullopt;
    MaydayDecision d{*id, *nonce, ApprovalStage::view, allow->get<bool>()};
    if (*stage == "control")
        d.stage = ApprovalStage::control;
    else if (*stage != "view")
        return std::nullopt;
    return d;
}

bool mentions_no_longer_active(std::string_view message, bool local_stop,
                               std::optional<MaydayControl> in_flight,
                               std::optional<MaydayControl> pending) {
    if (message.empty()) return false;
    std::string lower(message);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("no longer active") == std::string::npos) return false;
    return local_stop || in_flight == MaydayControl::revoke || pending == MaydayControl::revoke;
}

bool is_six_digit_code(std::string_view text) {
    return text.size() == 6 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_valid_token(std::string_view text) {
    // The unpadded URL-safe base64 form of 32 bytes: its last character carries 2 spare bits.
    static constexpr std::string_view LAST = "AEIMQUYcgkosw048";
    if (text.size() != 43) return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return LAST.find(text.back()) != std::string_view::npos;
}

bool is_mayday_id(std::string_view text) {
    static constexpr std::string_view PREFIX = "mayday-";
    return text.starts_with(PREFIX) && canonical_uuid(text.substr(PREFIX.size()), is_lower_hex);
}

bool is_uuid_v4(std::string_view text) {
    return canonical_uuid(text, is_hex) && text[14] == '4';
}

json mayday_control_message(MaydayControl c) {
    return json{{"t", c == MaydayControl::rotate ? "mayday-rotate" : "mayday-revoke"}};
}

json approval_decision_message(const std::string& request_id, const std::string& approval_nonce,
                               bool view, bool control) {
    return json{{"t", "mayday-approval-decision"},
                {"requestId", request_id},
                {"approvalNonce", approval_nonce},
                {"view", view},
                {"control", view && control}};
}

boost::asio::awaitable<Result<>> send_mayday_control(const SignalingWriter& writer,
                                                     MaydayControl c) {
    co_return co_await signaling_send(writer, mayday_control_message(c));
}

boost::asio::awaitable<Result<>> send_approval_decision(const SignalingWriter& writer,
                                                        const std::string& request_id,
                                                        const std::string& approval_nonce,
                                                        bool view, bool control) {
    co_return co_await signaling_send(
        writer, approval_decision_message(request_id, approval_nonce, view, control));
}

}  // namespace zr::mayday
