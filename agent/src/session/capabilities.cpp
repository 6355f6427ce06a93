#include "session/capabilities.hpp"

#include <algorithm>
#include <system_error>

#include "core/config.hpp"
#include "util/env.hpp"

namespace zr {
namespace {

bool contains_string(const json& arr, std::string_view s) {
    return std::any_of(arr.begin(), arr.end(), [&](const json& e) {
        return e.is_string() && e.get_ref<const std::string&>() == s;
    });
}

void set_names(SessionCapabilities& caps, const json& arr) {
    for (const auto& e : arr)
        if (e.is_string()) capability_flag_for_name(caps, e.get_ref<const std::string&>());
}

// Length of the white-space character (Unicode White_Space) that starts `s`, or 0.
size_t space_at_front(std::string_view s) {
    auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    const unsigned c0 = b(0);
    if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
    if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c0 == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return b(2) >= 0x80 ? 3 : 0;                           // U+2000-200A, 2028, 2029, 202F
    if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the white-space character that ends `s`, or 0.
size_t space_at_back(std::string_view s) {
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at_front(s.substr(s.size() - n)) == n) return n;
    return 0;
}

// Without white space at either end (as the environment's users type it), lower case ASCII.
std::string trim_space_lower(std::string_view s) {
    while (size_t n = space_at_front(s)) s.remove_prefix(n);
    while (size_t n = space_at_back(s)) s.remove_suffix(n);
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

void capability_flag_for_name(SessionCapabilities& caps, std::string_view name, bool value) {
    if (name == "view" || name == "screen")
        caps.view = value;
    else if (name == "control" || name == "input")
        caps.control = value;
    else if (name == "clipboard")
        caps.clipboard = value;
    else if (name == "files" || name == "file-transfer")
        caps.files = value;
    else if (name == "terminal" || name == "exec")
        caps.terminal = value;
    else if (name == "power")
        caps.power = value;
    else if (name == "audio")
        caps.audio = value;
    else if (name == "printing" || name == "print")
        caps.printing = value;
}

SessionCapabilities granted_capabilities(const std::optional<json>& value) {
    if (!value || value->is_null()) {
        auto caps = SessionCapabilities::all();
        caps.audio = false;
        return caps;
    }
    SessionCapabilities caps;
    const json& v = *value;
    if (v.is_object()) {
        auto all = v.find("all");
        auto allowed = v.find("allowed");
        if (all != v.end() && all->is_boolean() && all->get<bool>())
            caps = SessionCapabilities::all();
        else if (allowed != v.end() && allowed->is_array())
            set_names(caps, *allowed);
        // Object members iterate in sorted key order, so a canonical name beats its alias.
        for (const auto& [key, member] : v.items())
            if (member.is_boolean()) capability_flag_for_name(caps, key, member.get<bool>());
        auto printing = v.find("printing");
        if (printing == v.end() || !printing->is_boolean()) caps.printing = caps.files;
        return caps;
    }
    if (v.is_array()) set_names(caps, v);
    caps.printing = caps.files;
    return caps;
}

SessionCapabilities scopes_grant_control(const std::optional<json>& scopes) {
    SessionCapabilities caps;
    if (!scopes || !scopes->is_array()) return caps;
    const json& a = *scopes;
    if (a.empty() || a.size() > 2) return caps;
    for (const auto& e : a)
        if (!e.is_string() || (e != "view" && e != "control")) return caps;
    if (!contains_string(a, "view")) return caps;
    caps.view = true;
    caps.control = contains_string(a, "control");
    return caps;
}

bool allows_unattended(const std::optional<json>& grant) {
    if (!grant || grant->is_null()) return true;
    const json& g = *grant;
    if (g.is_object()) {
        auto flag = [&](const char* k) {
            auto it = g.find(k);
            return it != g.end() && it->is_boolean() && it->get<bool>();
        };
        if (flag("all") || flag("unattended")) return true;
        auto allowed = g.find("allowed");
        return allowed != g.end() && allowed->is_array() && contains_string(*allowed, "unattended");
    }
    if (g.is_array()) return contains_string(g, "unattended");
    return false;
}

bool rtp_video_allowed_in(const std::filesystem::path& data_dir,
                          const std::optional<std::string>& sctp_video_env) {
    std::error_code ec;
    auto st = std::filesystem::status(data_dir / "sctp-video", ec);
    if (!ec && st.type() != std::filesystem::file_type::not_found) return false;
    if (!sctp_video_env) return true;
    auto v = trim_space_lower(*sctp_video_env);
    return !(v == "1" || v == "on" || v == "yes" || v == "true");
}

bool rtp_video_allowed() {
    return rtp_video_allowed_in(config_dir(), env_var("ZR_SCTP_VIDEO"));
}

json capabilities_record(bool rtp_h264) {
    return json{
        {"activeMonitorFollow", true},
        {"atomicClipboardPaste", true},
        {"checksummedFileChunks", "sha256"},
        {"connectionHealth", true},
        {"iceRestart", true},
        {"keyframeRequests", true},
        {"protocol", 4},
        {"qualityProfiles", json::array({"balanced", "crisp-text", "smooth-motion", "data-saver"})},
        {"resumableFiles", true},
        {"rtpH264", rtp_h264}};
}

}  // namespace zr
