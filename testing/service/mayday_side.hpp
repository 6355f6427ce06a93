#pragma once
// The stand-in service's support side: support hosts register with role "agent-mayday" and get
// an invitation (mayday id, six-digit code, scan and resume tokens, join link, expiry); they may
// rotate it, revoke it and resume it after a lost connection. A test plays the helper: it asks
// for approval, sees the host's decisions, and a viewer that joins the invitation's device
// without naming a request gets the approved one filled in.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zr::testing {

struct MaydayInviteInfo {
    std::string device_id;  // "mayday-" + UUID
    std::string code;
    std::string scan_token;
    std::string resume_token;
    std::string join_url;
    uint64_t expires_at = 0;
    json scopes;
    uint64_t connection = 0;  // the agent connection it is bound to; 0 when none
    bool revoked = false;
};

struct MaydayApprovalInfo {
    std::string request_id;
    std::string approval_nonce;
    uint64_t expires_at = 0;
    json scopes;
    std::optional<json> decision;  // the host's "mayday-approval-decision", once it came
};

// Pure state; the service calls it on its own thread under its own lock.
class MaydaySide {
  public:
    struct Reply {
        std::vector<json> to_agent;
        std::optional<std::string> bind_device;  // the connection now acts for this device
    };

    // nullopt: not a support message.
    std::optional<Reply> on_agent_message(uint64_t connection, const std::string& host,
                                          const json& msg);
    // Adds requestId, approvalNonce, scopes and capabilities of the approved request to a
    // viewer's connect message for a support device that names no request.
    void fill_connect(json& connect) const;

    // The approval request to send to the host of the newest invitation (or of `device`),
    // recorded.
    std::optional<std::pair<std::string, json>> approval_request(const json& scopes,
                                                                 const std::string& email,
                                                                 uint64_t ttl_ms,
                                                                 const std::string& device = "");
    // The live invitation a helper names by its six-digit code or its scan token, whatever its
    // expiry; revoked and rotated-away ones are gone.
    std::optional<MaydayInviteInfo> find_invite(const std::string& code,
                                                const std::string& scan_token) const;

    std::optional<MaydayInviteInfo> newest_invite() const;
    std::optional<MaydayApprovalInfo> approval(const std::string& request_id) const;

    // A test's hook on every registration reply before it is sent (forged replies).
    std::function<json(json reply)> edit_registration;
    // While set, registrations get no reply at all.
    bool ignore_registrations = false;
    uint64_t invite_ttl_ms = 30 * 60 * 1000;

  private:
    json registered(const MaydayInviteInfo& inv) const;
    void new_codes(MaydayInviteInfo& inv);

    std::vector<MaydayInviteInfo> invites_;
    std::map<std::string, MaydayApprovalInfo> approvals_;
    std::vector<std::string> approval_order_;
};

// Helpers shared by tests that forge support messages.
std::string mayday_random_token();  // 43 characters, unpadded URL-safe base64 of 32 bytes
std::string mayday_random_uuid();   // canonical lower-case version-4 UUID
uint64_t mayday_now_ms();

}  // namespace zr::testing
