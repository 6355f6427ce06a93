#include "core/service_msg.hpp"

namespace zr {
namespace {

const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string text(const json& obj, const char* key, std::string fallback = "") {
    const json* v = member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

std::optional<std::string> opt_text(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::optional<bool> opt_flag(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
}

// Only numbers written as non-negative integers count; fractions, exponents and negatives do not
// (the reader keeps those as floating point or signed values).
std::optional<uint64_t> opt_count(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0)
        return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

std::optional<json> opt_json(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v) return *v;
    return std::nullopt;
}

json json_or(const json& obj, const char* key, json fallback) {
    const json* v = member(obj, key);
    return v ? *v : fallback;
}

}  // namespace

ServerMsg parse_server_message(const json& m) {
    ServerMsg out;
    if (!m.is_object()) return out;
    const json* t = member(m, "t");
    if (!t || !t->is_string()) return out;
    const std::string& type = t->get_ref<const std::string&>();

    if (type == "registered") {
        out.v = ServerMsg::Registered{
            opt_text(m, "deviceId"),  opt_text(m, "code"),        opt_flag(m, "requireApproval"),
            opt_text(m, "scanToken"), opt_text(m, "resumeToken"), opt_count(m, "expiresAt"),
            opt_text(m, "joinUrl"),   opt_json(m, "scopes"),      opt_count(m, "protocol")};
    } else if (type == "prefs") {
        out.v = ServerMsg::Prefs{opt_flag(m, "requireApproval")};
    } else if (type == "incoming") {
        ServerMsg::Incoming in;
        in.session = text(m, "session");
        in.request_id = opt_text(m, "requestId");
        in.approval_nonce = opt_text(m, "approvalNonce");
        in.ice_servers = json_or(m, "iceServers", json::array());
        in.mode = text(m, "mode", "full");
        in.res = opt_text(m, "res");
        in.monitor = opt_count(m, "monitor");
        in.monitor_id = opt_text(m, "monitorId");
        in.require_approval = opt_flag(m, "requireApproval");
        in.capabilities = opt_json(m, "capabilities");
        in.scopes = opt_json(m, "scopes");
        out.v = std::move(in);
    } else if (type == "mayday-approval-request") {
        ServerMsg::MaydayApprovalRequest r;
        r.request_id = text(m, "requestId");
        r.approval_nonce = text(m, "approvalNonce");
        if (const json* h = member(m, "helper"); h && h->is_object()) {
            r.helper_email = text(*h, "email");
            r.helper_verified = opt_flag(*h, "verified").value_or(false);
        }
        r.scopes = json_or(m, "scopes", nullptr);
        r.expires_at = opt_count(m, "expiresAt");
        out.v = std::move(r);
    } else if (type == "mayday-approval-cancelled") {
        out.v =
            ServerMsg::MaydayApprovalCancelled{text(m, "requestId"), opt_text(m, "approvalNonce"),
                                               opt_text(m, "code"), text(m, "reason")};
    } else if (type == "signal") {
        out.v = ServerMsg::Signal{text(m, "session"), json_or(m, "data", nullptr)};
    } else if (type == "peer-gone") {
        out.v = ServerMsg::PeerGone{text(m, "session"), opt_text(m, "reason")};
    } else if (type == "power") {
        out.v = ServerMsg::Power{text(m, "action"), opt_text(m, "idempotencyKey"),
                                 opt_text(m, "idempotencyNamespace")};
    } else if (type == "rpc") {
        out.v = ServerMsg::Rpc{text(m, "id"), text(m, "op"), json_or(m, "args", nullptr),
                               opt_text(m, "idempotencyNamespace")};
    } else if (type == "update") {
        out.v =
            ServerMsg::Update{opt_text(m, "idempotencyKey"), opt_text(m, "idempotencyNamespace")};
    } else if (type == "error") {
        out.v = ServerMsg::Error{text(m, "message"), opt_text(m, "code"),
                                 opt_count(m, "retryAfter"), opt_flag(m, "inviteActive")};
    } else if (type == "mayday-revoked") {
        out.v = ServerMsg::MaydayRevoked{};
    }
    return out;
}

Result<ServerMsg> parse_service_frame(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return fail(value.error());
    return parse_server_message(*value);
}

}  // namespace zr
