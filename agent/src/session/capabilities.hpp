#pragma once
// What a viewer session may do (its grant), and the protocol features the agent announces.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zr {

// The eight grants of a session, in this order.
struct SessionCapabilities {
    bool view = false;
    bool control = false;
    bool clipboard = false;
    bool files = false;
    bool terminal = false;
    bool power = false;
    bool audio = false;
    bool printing = false;

    bool operator==(const SessionCapabilities&) const = default;
    static SessionCapabilities all() { return {true, true, true, true, true, true, true, true}; }
};

// Sets (or clears) the grant a name selects: "view"/"screen", "control"/"input", "clipboard",
// "files"/"file-transfer", "terminal"/"exec", "power", "audio", "printing"/"print". Other names,
// and names in another case, select nothing.
void capability_flag_for_name(SessionCapabilities& caps, std::string_view name, bool value = true);

// The grant of an enrolled agent's session from the request's "capabilities" (nullopt: absent).
SessionCapabilities granted_capabilities(const std::optional<json>& capabilities);

// The grant of a support-invitation session from its "scopes": view, plus control.
SessionCapabilities scopes_grant_control(const std::optional<json>& scopes);

// True when the session may start without asking the local user.
bool allows_unattended(const std::optional<json>& grant);

// False when video must go over the data channel: anything named "sctp-video" in the data
// folder, or ZR_SCTP_VIDEO trimmed equal to 1/on/yes/true in any case. Read afresh each call.
bool rtp_video_allowed();
bool rtp_video_allowed_in(const std::filesystem::path& data_dir,
                          const std::optional<std::string>& sctp_video_env);

// The agent's feature object (AgentFeatures) for registrations and the hello message.
json capabilities_record(bool rtp_h264);

}  // namespace zr
