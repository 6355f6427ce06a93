#pragma once
// The stand-in service's viewer page: joins a session through the viewer relay and shows the
// agent's screen, chat, capture state and health. Served at VIEWER_PAGE_PATH with "?device=ID"
// ("&rtp=0" refuses RTP video so the data channel carries it).
#include <string_view>

namespace zr::testing {

inline constexpr std::string_view VIEWER_PAGE_PATH = "/viewer.html";

std::string_view viewer_page_html();

}  // namespace zr::testing
