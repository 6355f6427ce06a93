#include "shell/local_ui.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

namespace vemto {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

struct Url {
    std::string scheme, host, port, path;
    bool has_userinfo = false, has_query = false, has_fragment = false;
};

// Reads the absolute "scheme://authority/path?query#fragment" form that the web view reports.
// Texts the URL Standard would first have to rewrite (blanks, control characters, backslashes,
// percent escapes in the host) are refused rather than guessed at: a refusal only keeps a
// message out.
std::optional<Url> parse_url(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Url u;
    u.scheme = lower(s.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(u.scheme[0]))) return std::nullopt;
    for (char c : u.scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    std::string_view rest = s.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        u.has_fragment = true;
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.has_query = true;
        rest = rest.substr(0, q);
    }
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        u.has_userinfo = true;
        authority = authority.substr(at + 1);
    }
    if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
        u.port = std::string(authority.substr(pc + 1));
        authority = authority.substr(0, pc);
        if (!std::ranges::all_of(u.port, [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
    }
    if (authority.find('%') != std::string_view::npos || authority.empty()) return std::nullopt;
    // Special schemes have case-insensitive hosts; "vemto" keeps its host as written.
    u.host = u.scheme == "http" ? lower(authority) : std::string(authority);
    if (u.scheme == "http" && !u.port.empty()) {
        auto first = u.port.find_first_not_of('0');
        std::string digits = first == std::string::npos ? "0" : u.port.substr(first);
        u.port = digits == "80" ? "" : digits;
    }
    return u;
}

// "maydayStatus" too: a poll queued behind a slow fleet request could let an approval expire
// unseen.
const char* const CONTROL_COMMANDS[] = {"stopMayday", "respondMayday", "maydayStatus"};

}  // namespace

bool is_local_ui_url(std::string_view url) {
    auto u = parse_url(url);
    if (!u) return false;
    // Only the scheme the app answers itself: any local process can serve an http page on
    // port 80 under a name that resolves to loopback.
    bool local_scheme = u->scheme == "vemto" && u->host == "localhost";
    return local_scheme && !u->has_userinfo && u->port.empty() && u->path == "/index.html" &&
           !u->has_query && !u->has_fragment;
}

bool is_ui_ready_message(std::string_view body) {
    auto v = nlohmann::json::parse(body, nullptr, false);
    return v.is_object() && v.size() == 1 && v.contains("cmd") && v["cmd"] == "uiReady";
}

GateRoute route_ipc_message(std::string_view document_url, std::string_view body) {
    if (!is_local_ui_url(document_url)) return GateRoute::Rejected;
    if (is_ui_ready_message(body)) return GateRoute::UiReady;
    auto v = nlohmann::json::parse(body, nullptr, false);
    if (v.is_object()) {
        auto cmd = v.find("cmd");
        if (cmd != v.end() && cmd->is_string())
            for (const char* c : CONTROL_COMMANDS)
                if (*cmd == c) return GateRoute::Control;
    }
    return GateRoute::Request;
}

bool smoke_message_is_ready(std::string_view document_url, std::string_view body) {
    return is_local_ui_url(document_url) && is_ui_ready_message(body);
}

LocalUiResponse local_ui_response(std::string_view method, std::string_view uri,
                                  std::span<const unsigned char> page) {
    static constexpr std::string_view NOT_FOUND = "not found";
    if (method == "GET" && uri == LOCAL_UI_URL) {
        return {200,
                {{"content-type", "text/html; charset=utf-8"},
                 {"cache-control", "no-store"},
                 {"x-content-type-options", "nosniff"},
                 {"content-security-policy", LOCAL_UI_CSP}},
                page};
    }
    return {404,
            {{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}},
            {reinterpret_cast<const unsigned char*>(NOT_FOUND.data()), NOT_FOUND.size()}};
}

std::string page_with_origin(std::span<const unsigned char> page, std::string_view origin) {
    static constexpr std::string_view SLOT = "content=\"VEMTO_SERVICE_ORIGIN\"";
    std::string text(page.begin(), page.end());
    auto at = text.find(SLOT);
    if (at == std::string::npos) return text;
    std::string escaped;
    for (char c : origin) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return text.replace(at, SLOT.size(), "content=\"" + escaped + "\"");
}

}  // namespace vemto
