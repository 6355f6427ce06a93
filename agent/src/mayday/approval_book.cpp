#include "mayday/approval_book.hpp"

#include "mayday/bridge_lines.hpp"

namespace zr::mayday {
namespace {

constexpr const char* REPLACED = "approval-replaced";
constexpr const char* REPLACED_TEXT = "A newer help request replaced this one.";
constexpr const char* NO_LONGER_ACTIVE = "This help request is no longer active.";
constexpr size_t MAX_CANCEL_CODE = 64;
constexpr size_t MAX_CANCEL_REASON = 240;

bool cancel_code_ok(const std::optional<std::string>& code) {
    if (!code || code->empty() || code->size() > MAX_CANCEL_CODE) return false;
    for (char c : *code)
        if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
    return true;
}

bool reason_ok(const std::string& reason) {
    if (reason.empty() || reason.size() > MAX_CANCEL_REASON) return false;
    for (unsigned char c : reason)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

bool ApprovalBook::on_request(const ServerMsg::MaydayApprovalRequest& m, uint64_t now_ms,
                              uint64_t invite_expires_at, Access access) {
    auto a =
        validate_approval_request(m.request_id, m.approval_nonce, m.helper_email, m.helper_verified,
                                  m.scopes, m.expires_at, now_ms, invite_expires_at, access);
    if (!a) return false;
    if (pending_)
        emit_mayday_cancelled(pending_->request_id, pending_->approval_nonce, REPLACED,
                              REPLACED_TEXT);
    if (approved_)
        emit_mayday_cancelled(approved_->request_id, approved_->approval_nonce, REPLACED,
                              REPLACED_TEXT);
    approved_.reset();
    pending_ = std::move(*a);
    emit_mayday_approval(*pending_);
    return true;
}

void ApprovalBook::on_cancelled(const ServerMsg::MaydayApprovalCancelled& m) {
    if (!cancel_code_ok(m.code)) return;
    auto matches = [&](const std::string& id, const std::string& nonce) {
        return id == m.request_id && m.approval_nonce && *m.approval_nonce == nonce;
    };
    bool hit = false;
    if (pending_ && matches(pending_->request_id, pending_->approval_nonce)) {
        pending_.reset();
        hit = true;
    }
    if (approved_ && matches(approved_->request_id, approved_->approval_nonce)) {
        approved_.reset();
        hit = true;
    }
    if (!hit) return;
    emit_mayday_cancelled(m.request_id, *m.approval_nonce, *m.code,
                          reason_ok(m.reason) ? m.reason : NO_LONGER_ACTIVE);
}

std::optional<DecisionPlan> ApprovalBook::plan_decision(const MaydayDecision& d, uint64_t now_ms,
                                                        Access access) {
    if (!pending_ || pending_->request_id != d.request_id ||
        pending_->approval_nonce != d.approval_nonce || pending_->stage != d.stage)
        return std::nullopt;
    const MaydayApproval& p = *pending_;
    if (now_ms >= p.expires_at) return DecisionPlan{DecisionPlan::Kind::expired, p, false, false};
    if (d.stage == ApprovalStage::control)
        return DecisionPlan{DecisionPlan::Kind::control_stage, p, true, d.allow};
    if (!d.allow) return DecisionPlan{DecisionPlan::Kind::view_denied, p, false, false};
    if (has_control_scope(p.scopes) && access == Access::control) {
        pending_->stage = ApprovalStage::control;
        emit_mayday_approval(*pending_);
        return std::nullopt;
    }
    return DecisionPlan{DecisionPlan::Kind::view_granted, p, true, false};
}

void ApprovalBook::finish_decision(const DecisionPlan& plan, bool sent) {
    const MaydayApproval& a = plan.approval;
    switch (plan.kind) {
        case DecisionPlan::Kind::expired:
            pending_.reset();
            emit_mayday_cancelled(a.request_id, a.approval_nonce, "approval-timeout",
                                  "This help request expired before it was approved.");
            return;
        case DecisionPlan::Kind::view_denied:
            if (!sent) return;
            pending_.reset();
            emit_mayday_cancelled(a.request_id, a.approval_nonce, "approval-denied",
                                  "You declined this help request.");
            return;
        case DecisionPlan::Kind::control_stage:
        case DecisionPlan::Kind::view_granted: {
            if (!sent) return;
            ScopeList scopes{"view"};
            if (plan.control) scopes.push_back("control");
            approved_ = ApprovedRequest{a.request_id, a.approval_nonce, scopes, a.expires_at};
            pending_.reset();
            return;
        }
    }
}

std::optional<SessionGrant> ApprovalBook::admit(const ServerMsg::Incoming& m, uint64_t now_ms,
                                                Access access, bool stopping) {
    if (!approved_ || stopping || !is_uuid_v4(m.session)) return std::nullopt;
    if (!m.request_id || *m.request_id != approved_->request_id || !m.approval_nonce ||
        *m.approval_nonce != approved_->approval_nonce)
        return std::nullopt;
    if (now_ms >= approved_->expires_at) return std::nullopt;
    auto scopes = parse_scopes(m.scopes);
    if (!scopes || *scopes != approved_->scopes) return std::nullopt;
    if (!same_scopes(m.capabilities, m.scopes, access)) return std::nullopt;
    SessionGrant g{m.session, approved_->request_id, approved_->scopes};
    approved_.reset();
    return g;
}

void ApprovalBook::after_dispatch(const std::optional<SessionGrant>& grant, bool started) {
    if (grant && started) {
        active_[grant->session] = grant->request_id;
        emit_mayday_active(grant->session, grant->request_id, grant->scopes);
    }
    if (end_notice_) {
        emit_mayday_ended(end_notice_->first, end_notice_->second);
        end_notice_.reset();
    }
}

void ApprovalBook::on_peer_gone(const ServerMsg::PeerGone& m) {
    if (active_.erase(m.session) == 0) return;
    end_notice_ = std::make_pair(m.session, m.reason.value_or("The helper disconnected."));
}

void ApprovalBook::cancel_open(const char* code, const char* pending_reason,
                               const char* approved_reason) {
    if (pending_)
        emit_mayday_cancelled(pending_->request_id, pending_->approval_nonce, code, pending_reason);
    if (approved_)
        emit_mayday_cancelled(approved_->request_id, approved_->approval_nonce, code,
                              approved_reason);
    pending_.reset();
    approved_.reset();
}

void ApprovalBook::cancel_on_revoke() {
    cancel_open("support-invite-ended", "You ended this MAYDAY invite.",
                "You ended this MAYDAY invite.");
}

void ApprovalBook::cancel_on_disconnect() {
    cancel_open("host-disconnected", "The connection changed before this request was approved.",
                "The connection changed before the approved session started.");
}

void ApprovalBook::end_active(const std::string& reason) {
    for (auto& [session, request] : active_) emit_mayday_ended(session, reason);
    active_.clear();
}

void ApprovalBook::reset_requests() {
    pending_.reset();
    approved_.reset();
}

}  // namespace zr::mayday
