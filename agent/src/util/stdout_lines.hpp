#pragma once
// Standard output beside the log: the lines the desktop app acts on ("ZR_...") and console text
// of our own. Both go through the logger's one writer of standard output, so they never split
// around a log line, and neither waits for a reader that stopped.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zr::log {

// A bridge line: refused, with an error line in the log, when it holds a line break or any
// other control character (C0, DEL, C1, U+2028, U+2029).
Result<> write_bridge_line(std::string_view line);
bool bridge_payload_ok(std::string_view line);

// Text of our own for a person at the console (it may span lines).
void write_console_text(std::string text);

// "scheme://user:secret@host" -> "scheme://***@host" for every URL in the text; every log line
// passes through it.
std::string redact_url_credentials(std::string_view text);

}  // namespace zr::log

namespace zr {

// One line for the desktop app on standard output; a refused line is logged, not written.
inline void write_stdout_line(const std::string& line) {
    (void)log::write_bridge_line(line);
}

// Ends the process at once with `status`, after standard output and agent.log are flushed.
[[noreturn]] void exit_now(int status);

}  // namespace zr
