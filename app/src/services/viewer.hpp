// Viewer windows: the private credential the service issues for one machine, the window process
// that receives it, and the tray's machine list.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_event.hpp"
#include "services/account.hpp"

namespace vemto {

struct ViewerCredential {
    std::string ticket, device_id, refresh_id, refresh_token;
    double refresh_expires_at = 0;
};

// The object form (five members in any order, each once, others ignored) or the array form
// (exactly the five values in order); only white space around it. The reader's description on
// failure.
std::expected<ViewerCredential, std::string> parse_viewer_credential(std::string_view text);
// Compact, members in the order ticket, deviceId, refreshId, refreshToken, refreshExpiresAt.
std::string encode_viewer_credential(const ViewerCredential& c);

std::expected<ViewerCredential, std::string> authorize_viewer_session(
    const std::string& token, const std::string& device_id, const ServiceSettings& settings);

// How long a viewer process may take to say its window is built: its browser's cold start takes
// seconds on a loaded machine.
inline constexpr std::chrono::milliseconds VIEWER_START_LIMIT{30000};
std::expected<void, std::string> open_viewer_window(
    const std::string& url, const std::string& title, const ViewerCredential& credential,
    std::chrono::milliseconds start_limit = VIEWER_START_LIMIT);
// "openViewer": ticket, then window.
nlohmann::json open_viewer(const Req& req, const Services& s, const ServiceSettings& settings);
// The tray's "Connect to": the same with the title "Vemto".
std::expected<void, std::string> connect_from_tray(const std::string& device_id, const Services& s,
                                                   const ServiceSettings& settings);

// The script every document of a viewer window runs first: on the service origin only, it stores
// the ticket and the refresh object unless the page holds non-empty values of its own.
std::string viewer_init_script(const std::string& origin, const ViewerCredential& c);

enum class ViewerNavigation { Allow, Cancel, Close };
// The service origin's pages are allowed; its portal and index pages close the viewer; every
// other address is refused.
ViewerNavigation viewer_navigation_filter(const std::string& url, const std::string& origin);

// The window's address and title from a viewer command line: the values after the first
// "--viewer" and "--title" (empty; "Vemto" when missing or last).
struct ViewerArgs {
    std::string url, title = "Vemto";
};
ViewerArgs viewer_args(const std::vector<std::string>& args);

std::vector<TrayMachine> parse_tray_machines(const nlohmann::json& machines,
                                             const std::string& local_id);
// Every 30 s: the account's machines to the tray; an empty list when signed out or expired.
void machine_list_thread(std::shared_ptr<SessionRecord> session, std::shared_ptr<EventProxy> proxy,
                         ServiceSettings settings);

}  // namespace vemto
