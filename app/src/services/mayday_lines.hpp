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

struct MaydayInvite {
    std::string code, joinUrl, qrSvg;
    std::uint64_t expiresAt = 0;
};

struct PendingApproval {
    std::string requestId, approvalNonce, stage, helperEmail;
    bool helperVerified = false;
    std::vector<std::string> scopes;
    std::uint64_t expiresAt = 0;
    std::uint64_t generation = 0;
};

enum class ControlDecision { Undecided, Allowed, Declined };

struct ApprovalProgress {
    std::string requestId, approvalNonce, helperEmail;
    bool helperVerified = false;
    std::vector<std::string> scopes;
    std::string stage = "view";  // then "control" or "active"
    std::uint64_t expiresAt = 0;
    bool viewApproved = false;
    ControlDecision controlDecision = ControlDecision::Undecided;
};

using Fingerprint = std::array<unsigned char, 32>;

struct MaydayState {
    bool running = false;
    std::string phase, access, code, joinUrl, qrSvg;
    std::uint64_t expiresAt = 0;
    std::string message;
    bool rotating = false, stopping = false;
    std::optional<PendingApproval> pendingApproval;
    std::string activeHelper;
    bool activeHelperVerified = false;
    std::vector<std::string> activeScopes;
    std::uint64_t generation = 0;
    std::optional<MaydayInvite> lastInvite;
    std::optional<ApprovalProgress> approvalProgress;
    std::optional<std::string> activeSession, activeRequestId;
    bool revocationConfirmed = false;
    // The app ended the agent itself after a stop that went unconfirmed too long.
    bool endedLocally = false;
    bool resumeUnattended = false;
    bool retiredInviteArmed = false;
    std::optional<Fingerprint> retiredInviteFingerprint;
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
