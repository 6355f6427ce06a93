// The start-up log of the main mode, and the wall clock the Quick Support records use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vemto {

// At most 512 code points, each control character (C0, DEL, C1) a blank: always one line.
std::string clean_startup_log_text(std::string_view text);
// "<seconds> <cleaned text>\n" appended to diagnostics/webview-startup.log; never fails as a call.
void append_startup_log(std::string_view text);

std::uint64_t unix_millis_since(std::chrono::system_clock::time_point t);
std::uint64_t unix_millis_now();

}  // namespace vemto
