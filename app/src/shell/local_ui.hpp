// The local page's address, its ready signal, where the gate sends a message, and the two fixed
// responses of the "vemto" scheme.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemto {

inline constexpr std::string_view LOCAL_UI_URL = "vemto://localhost/index.html";
inline constexpr std::string_view LOCAL_UI_CSP =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

bool is_local_ui_url(std::string_view url);
bool is_ui_ready_message(std::string_view body);

enum class GateRoute { Rejected, UiReady, Control, Request };
// What `on_ipc_message` does with one message.
GateRoute route_ipc_message(std::string_view document_url, std::string_view body);
// The reduced gate of the smoke window: true when the message is the local page's ready signal.
bool smoke_message_is_ready(std::string_view document_url, std::string_view body);

struct LocalUiResponse {
    int status;
    std::vector<std::pair<std::string_view, std::string_view>> headers;  // in order
    std::span<const unsigned char> body;                                 // constant data
};
// `serve_local_ui`'s answer to one request, built from the page's bytes without a copy.
LocalUiResponse local_ui_response(std::string_view method, std::string_view uri,
                                  std::span<const unsigned char> page);

// The page with the service origin in its "vemto-origin" meta tag (the page checks join links
// against it); markup characters in the origin are escaped.
std::string page_with_origin(std::span<const unsigned char> page, std::string_view origin);

}  // namespace vemto
