#include "service/mayday_side.hpp"

#include <chrono>
#include <mutex>
#include <random>

#include "util/uuid.hpp"

namespace zr::testing {
namespace {

std::mt19937_64& rng() {
    static std::mt19937_64 gen{std::random_device{}()};
    return gen;
}
std::mutex g_rng_mu;

std::string str(const json& msg, const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : "";
}

json error(const std::string& code, const std::string& message) {
    return json{{"t", "error"}, {"code", code}, {"message", message}};
}

}  // namespace

uint64_t mayday_now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

std::string mayday_random_token() {
    static const char* ALPHA = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::lock_guard lk(g_rng_mu);
    std::string out;
    uint32_t bits = 0;
    int have = 0;
    for (int i = 0; i < 32; ++i) {
        bits = (bits << 8) | static_cast<uint32_t>(rng()() & 0xff);
        have += 8;
        while (have >= 6) {
            out.push_back(ALPHA[(bits >> (have - 6)) & 63]);
            have -= 6;
        }
    }
    out.push_back(ALPHA[(bits << (6 - have)) & 63]);  // the last 2 bits, padded with zeros
    return out;
}

std::string mayday_random_uuid() {
    return new_uuid_string();
}

void MaydaySide::new_codes(MaydayInviteInfo& inv) {
    {
        std::lock_guard lk(g_rng_mu);
        inv.code = std::to_string(100000 + rng()() % 900000);
    }
    inv.scan_token = mayday_random_token();
    inv.resume_token = mayday_random_token();
    inv.expires_at = mayday_now_ms() + invite_ttl_ms;
}

json MaydaySide::registered(const MaydayInviteInfo& inv) const {
    json r = {{"t", "registered"},
              {"deviceId", inv.device_id},
              {"code", inv.code},
              {"scanToken", inv.scan_token},
              {"resumeToken", inv.resume_token},
              {"expiresAt", inv.expires_at},
              {"joinUrl", inv.join_url},
              {"scopes", inv.scopes},
              {"protocol", 4},
              {"requireApproval", true}};
    return edit_registration ? edit_registration(r) : r;
}

std::optional<MaydaySide::Reply> MaydaySide::on_agent_message(uint64_t connection,
                                                              const std::string& host,
                                                              const json& msg) {
    if (!msg.is_object()) return std::nullopt;
    std::string t = str(msg, "t");
    MaydayInviteInfo* bound = nullptr;
    for (auto& inv : invites_)
        if (inv.connection == connection && !inv.revoked) bound = &inv;
    Reply out;
    if (t == "register" && str(msg, "role") == "agent-mayday") {
        if (ignore_registrations) return out;
        std::string resume = str(msg, "resumeToken");
        MaydayInviteInfo* inv = nullptr;
        if (!resume.empty()) {
            for (auto& i : invites_)
                if (i.resume_token == resume && i.code == str(msg, "code") &&
                    i.scan_token == str(msg, "scanToken") && !i.revoked)
                    inv = &i;
            if (!inv) {
                out.to_agent.push_back(
                    error("mayday-invite-gone", "This invite is no longer active."));
                return out;
            }
        } else {
            MaydayInviteInfo fresh;
            fresh.device_id = "mayday-" + mayday_random_uuid();
            fresh.scopes = msg.contains("scopes") ? msg["scopes"] : json::array({"view"});
            new_codes(fresh);
            invites_.push_back(fresh);
            inv = &invites_.back();
        }
        inv->connection = connection;
        inv->join_url = "http://" + host + "/connect/qr#v=1&t=" + inv->scan_token;
        out.bind_device = inv->device_id;
        out.to_agent.push_back(registered(*inv));
        return out;
    }
    if (t == "mayday-rotate" || t == "mayday-revoke") {
        if (!bound) {
            out.to_agent.push_back(error("mayday-not-registered", "Register first."));
            return out;
        }
        if (t == "mayday-revoke") {
            bound->revoked = true;
            out.to_agent.push_back(json{{"t", "mayday-revoked"}});
            return out;
        }
        new_codes(*bound);
        bound->join_url = bound->join_url.substr(0, bound->join_url.find("#v=1&t=")) +
                          "#v=1&t=" + bound->scan_token;
        out.to_agent.push_back(registered(*bound));
        return out;
    }
    if (t == "mayday-approval-decision") {
        auto it = approvals_.find(str(msg, "requestId"));
        if (it != approvals_.end() && it->second.approval_nonce == str(msg, "approvalNonce"))
            it->second.decision = msg;
        return out;
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, json>> MaydaySide::approval_request(
    const json& scopes, const std::string& email, uint64_t ttl_ms, const std::string& device) {
    std::optional<MaydayInviteInfo> inv;
    for (const auto& i : invites_)
        if (device.empty() || i.device_id == device) inv = i;
    if (!inv) return std::nullopt;
    MaydayApprovalInfo a{mayday_random_uuid(),
                         mayday_random_token(),
                         std::min(mayday_now_ms() + ttl_ms, inv->expires_at),
                         scopes,
                         {}};
    approvals_[a.request_id] = a;
    approval_order_.push_back(a.request_id);
    json msg = {{"t", "mayday-approval-request"},
                {"requestId", a.request_id},
                {"approvalNonce", a.approval_nonce},
                {"helper", {{"email", email}, {"verified", true}}},
                {"scopes", scopes},
                {"expiresAt", a.expires_at}};
    return std::make_pair(inv->device_id, msg);
}

void MaydaySide::fill_connect(json& connect) const {
    std::string device = str(connect, "deviceId");
    if (!device.starts_with("mayday-") || connect.contains("requestId")) return;
    for (auto it = approval_order_.rbegin(); it != approval_order_.rend(); ++it) {
        const auto& a = approvals_.at(*it);
        if (!a.decision || !(*a.decision).value("view", false)) continue;
        json granted = json::array({"view"});
        if ((*a.decision).value("control", false)) granted.push_back("control");
        connect["requestId"] = a.request_id;
        connect["approvalNonce"] = a.approval_nonce;
        connect["scopes"] = granted;
        connect["capabilities"] = granted;
        return;
    }
}

std::optional<MaydayInviteInfo> MaydaySide::find_invite(const std::string& code,
                                                        const std::string& scan_token) const {
    for (auto it = invites_.rbegin(); it != invites_.rend(); ++it) {
        if (it->revoked) continue;
        if ((!code.empty() && it->code == code) ||
            (!scan_token.empty() && it->scan_token == scan_token))
            return *it;
    }
    return std::nullopt;
}

std::optional<MaydayInviteInfo> MaydaySide::newest_invite() const {
    if (invites_.empty()) return std::nullopt;
    return invites_.back();
}

std::optional<MaydayApprovalInfo> MaydaySide::approval(const std::string& request_id) const {
    auto it = approvals_.find(request_id);
    if (it == approvals_.end()) return std::nullopt;
    return it->second;
}

}  // namespace zr::testing
