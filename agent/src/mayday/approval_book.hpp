#pragma once
// The approval book of one support invitation: the helper's pending request and its two
// stages, the approved request waiting for its session, session admission, and the sessions
// announced to the app (each gets exactly one end line). Lines go out through the emitters.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/service_msg.hpp"
#include "mayday/mayday_messages.hpp"

namespace zr::mayday {

struct ApprovedRequest {
    std::string request_id;
    std::string approval_nonce;
    ScopeList scopes;
    uint64_t expires_at = 0;
};

struct SessionGrant {
    std::string session;
    std::string request_id;
    ScopeList scopes;
};

// The answer a decision sends to the service, and what follows once it is sent.
struct DecisionPlan {
    enum class Kind { expired, control_stage, view_denied, view_granted };
    Kind kind;
    MaydayApproval approval;  // a copy of the pending approval
    bool view = false;
    bool control = false;
};

class ApprovalBook {
  public:
    // A validated request replaces whatever was open; false when it fails validation.
    bool on_request(const ServerMsg::MaydayApprovalRequest& m, uint64_t now_ms,
                    uint64_t invite_expires_at, Access access);
    void on_cancelled(const ServerMsg::MaydayApprovalCancelled& m);

    // nullopt: nothing to send (no match, or the view stage moved on to the control stage).
    std::optional<DecisionPlan> plan_decision(const MaydayDecision& d, uint64_t now_ms,
                                              Access access);
    // After the send: `sent` is whether it went out.
    void finish_decision(const DecisionPlan& plan, bool sent);

    // A grant when the session matches the approved request (which is then used up).
    std::optional<SessionGrant> admit(const ServerMsg::Incoming& m, uint64_t now_ms, Access access,
                                      bool stopping);
    // After dispatch: announces a started session, then a pending end notice.
    void after_dispatch(const std::optional<SessionGrant>& grant, bool started);
    void on_peer_gone(const ServerMsg::PeerGone& m);

    // Open requests cancelled by the user's revoke / by a lost connection.
    void cancel_on_revoke();
    void cancel_on_disconnect();
    // Every announced session ends with this reason.
    void end_active(const std::string& reason);
    // After a registration send: no pending approval, no approved request.
    void reset_requests();

    const std::optional<MaydayApproval>& pending() const { return pending_; }
    const std::optional<ApprovedRequest>& approved() const { return approved_; }
    const std::map<std::string, std::string>& active_sessions() const { return active_; }

  private:
    void cancel_open(const char* code, const char* pending_reason, const char* approved_reason);

    std::optional<MaydayApproval> pending_;
    std::optional<ApprovedRequest> approved_;
    std::map<std::string, std::string> active_;                      // session id -> requestId
    std::optional<std::pair<std::string, std::string>> end_notice_;  // session, reason
};

}  // namespace zr::mayday
