#pragma once
// The reader of the desktop app's lines on standard input: bytes in, trimmed lines out. Touches
// nothing else, so a fuzz target can drive it alone.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zr::mayday {

// Longest line the app may send; a longer one is skipped up to its line feed.
inline constexpr size_t MAX_BRIDGE_LINE_BYTES = 8 * 1024;

// One line of the app as the reader sees it: trimmed text, or a line that was too long.
struct OversizedLine {};
using BridgeInput = std::variant<std::string, OversizedLine>;

// Splits the app's byte stream into lines of at most MAX_BRIDGE_LINE_BYTES (terminator and
// surrounding white space removed). nullopt: end of input, a read error or invalid UTF-8.
class BridgeLineReader {
  public:
    explicit BridgeLineReader(int fd) : fd_(fd) {}
    std::optional<BridgeInput> next();  // blocking

  private:
    int fd_;
    std::string buf_;
    bool eof_ = false;
    bool skipping_ = false;
};

// Trims Unicode white space at both ends of a UTF-8 text.
std::string_view trim_unicode(std::string_view text);

}  // namespace zr::mayday
