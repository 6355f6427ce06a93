// Quick Support's shared state, the agent's bridge lines that change it, the checks on its
// tokens and links, the invitation's QR code and the status the page polls.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemto {

// Where Quick Support stands, as the page reads it.
enum class MaydayPhase {
    none,  // no run yet
    starting,
    ready,
    approval_view,
    approval_control,
    approved_view,
    approved_control,
    active,
    waiting,
    reconnecting,
    rotating,
    stopping,
    stopped,
    error,
};

// The helper's question that is open: viewing, then control; active once both are settled.
enum class ApprovalStage { view, control, active };

enum class ControlDecision { undecided, allowed, declined };

// The texts of the status the page polls ("phase", "stage").
std::string_view to_text(MaydayPhase phase);
std::string_view to_text(ApprovalStage stage);
// A stage the agent or the page may ask about ("view", "control"); nothing for any other text.
std::optional<ApprovalStage> asked_stage(std::string_view text);

struct MaydayInvite {
    std::string code, join_url, qr_svg;
    std::uint64_t expires_at = 0;
};

struct PendingApproval {
    std::string request_id, approval_nonce;
    ApprovalStage stage = ApprovalStage::view;
    std::string helper_email;
    bool helper_verified = false;
    std::vector<std::string> scopes;
    std::uint64_t expires_at = 0;
    std::uint64_t generation = 0;
};

struct ApprovalProgress {
    std::string request_id, approval_nonce, helper_email;
    bool helper_verified = false;
    std::vector<std::string> scopes;
    ApprovalStage stage = ApprovalStage::view;
    std::uint64_t expires_at = 0;
    bool view_approved = false;
    ControlDecision control_decision = ControlDecision::undecided;
};

using Fingerprint = std::array<unsigned char, 32>;

struct MaydayState {
    bool running = false;
    MaydayPhase phase = MaydayPhase::none;
    std::string access, code, join_url, qr_svg;
    std::uint64_t expires_at = 0;
    std::string message;
    bool rotating = false, stopping = false;
    std::optional<PendingApproval> pending_approval;
    std::string active_helper;
    bool active_helper_verified = false;
    std::vector<std::string> active_scopes;
    std::uint64_t generation = 0;
    std::optional<MaydayInvite> last_invite;
    std::optional<ApprovalProgress> approval_progress;
    std::optional<std::string> active_session, active_request_id;
    bool revocation_confirmed = false;
    // The app ended the agent itself after a stop that went unconfirmed too long.
    bool ended_locally = false;
    bool resume_unattended = false;
    bool retired_invite_armed = false;
    std::optional<Fingerprint> retired_invite_fingerprint;
};

// The one process-wide state behind its lock; the run record and each reader hold it.
struct MaydayShared {
    std::mutex mutex;
    MaydayState state;
};

inline constexpr const char* PAUSED_INVALID_INVITATION =
    "The support process returned an invalid invitation. Quick Support is paused.";

// Applies one line of the agent's output (without its line end); true only for
// "ZR_MAYDAY_REVOKED". `now` is wall-clock milliseconds since the Unix epoch.
bool mayday_bridge_line(MaydayState& s, std::string_view line, std::uint64_t now);
bool mayday_bridge_line(MaydayState& s, std::string_view line);

void pause_mayday_invalid_invitation(MaydayState& s);
void apply_mayday_invite(MaydayState& s, const MaydayInvite& invite);
void clear_mayday_session(MaydayState& s);
void set_mayday_error(MaydayState& s, const std::string& text);

bool is_valid_invite_token(std::string_view text);
bool is_valid_join_url(std::string_view text);
std::optional<Fingerprint> join_url_fingerprint(std::string_view text);
bool is_canonical_uuid(std::string_view text);
bool is_display_text(std::string_view text);
// The text with each character that is invisible or turns the writing direction (bidi controls,
// zero-width and other format characters, C1 controls) written out as "[U+202E]": a helper's
// name can then never reorder or hide what the page shows around it.
std::string visible_text(std::string_view text);

// The SVG text of the join link's QR code (level Q, smallest version); nothing when the
// encoder fails.
std::optional<std::string> mayday_qr_svg(std::string_view join_url);

MaydayState clone_mayday_state(const MaydayState& s);
nlohmann::json write_mayday_status(const MaydayState& s);

}  // namespace vemto
