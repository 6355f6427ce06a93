#pragma once
// The vocabulary of a support invitation: the messages the support host sends to the service
// and the checks that everything coming back must pass. Every check fails closed: a value that
// breaks a rule is treated as absent, never repaired. All of it is pure but the two senders.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_msg.hpp"
#include "core/signaling.hpp"
#include "session/scopes.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace zr::mayday {

enum class ApprovalStage { view, control };
enum class MaydayControl { rotate, revoke };

// The invitation's resume credentials; all empty before the first valid registration.
struct MaydayResume {
    std::string code;
    std::string scan_token;
    std::string resume_token;
    bool operator==(const MaydayResume&) const = default;
};

struct MaydayInvite {
    std::string code;
    std::string scan_token;
    std::string resume_token;
    std::string join_url;
    ScopeList scopes;
    uint64_t expires_at = 0;
};

struct MaydayApproval {
    std::string request_id;
    std::string approval_nonce;
    std::string helper_email;
    bool helper_verified = false;
    ScopeList scopes;
    uint64_t expires_at = 0;
    ApprovalStage stage = ApprovalStage::view;
};

struct MaydayDecision {
    std::string request_id;
    std::string approval_nonce;
    ApprovalStage stage = ApprovalStage::view;
    bool allow = false;
};

// Largest argument of a decision line.
inline constexpr size_t MAX_DECISION_BYTES = 1024;
inline constexpr uint64_t MAYDAY_PROTOCOL = 4;
inline constexpr const char* MAYDAY_HOST_NAME = "MAYDAY Windows PC";

const char* control_name(MaydayControl c);  // "Rotate", "Revoke"
const char* stage_name(ApprovalStage s);    // "view", "control"

Result<Access> parse_access(const std::vector<std::string>& args);
// "https://host:port/connect/qr#v=1&t=" for "wss://host:port/..."; none for anything else.
std::optional<std::string> qr_join_link(std::string_view url);

json build_mayday_registration(const MaydayResume& resume, Access access);
std::optional<MaydayInvite> validate_mayday_registration(const ServerMsg& reply, uint64_t now_ms,
                                                         const std::string& join_prefix,
                                                         Access access);
std::optional<MaydayApproval> validate_approval_request(
    const std::string& request_id, const std::string& approval_nonce,
    const std::string& helper_email, bool helper_verified, const json& scopes,
    std::optional<uint64_t> expires_at, uint64_t now_ms, uint64_t invite_expires_at, Access access);
std::optional<MaydayDecision> parse_mayday_decision(std::string_view text);

bool mentions_no_longer_active(std::string_view message, bool local_stop,
                               std::optional<MaydayControl> in_flight,
                               std::optional<MaydayControl> pending);

bool is_six_digit_code(std::string_view text);
bool is_valid_token(std::string_view text);
bool is_mayday_id(std::string_view text);
bool is_uuid_v4(std::string_view text);

json mayday_control_message(MaydayControl c);
json approval_decision_message(const std::string& request_id, const std::string& approval_nonce,
                               bool view, bool control);
boost::asio::awaitable<Result<>> send_mayday_control(const SignalingWriter& writer,
                                                     MaydayControl c);
boost::asio::awaitable<Result<>> send_approval_decision(const SignalingWriter& writer,
                                                        const std::string& request_id,
                                                        const std::string& approval_nonce,
                                                        bool view, bool control);

}  // namespace zr::mayday
