#include "mayday/bridge_reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "util/env.hpp"

namespace zr::mayday {
namespace {

// Read size of the app's standard input.
constexpr size_t READ_CHUNK = 8 * 1024;

// Length of the Unicode white-space character at the start of `s`, 0 when there is none.
size_t space_at_front(std::string_view s) {
    auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    if (u(0) == ' ' || (u(0) >= 0x09 && u(0) <= 0x0d)) return 1;
    if (s.size() >= 2 && u(0) == 0xc2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
    if (s.size() >= 3) {
        unsigned a = u(0), b = u(1), c = u(2);
        if (a == 0xe1 && b == 0x9a && c == 0x80) return 3;  // U+1680
        if (a == 0xe2 && b == 0x80 && (c <= 0x8a || c == 0xa8 || c == 0xa9 || c == 0xaf))
            return 3;                                       // U+2000-200A, 2028/9, 202F
        if (a == 0xe2 && b == 0x81 && c == 0x9f) return 3;  // U+205F
        if (a == 0xe3 && b == 0x80 && c == 0x80) return 3;  // U+3000
    }
    return 0;
}

size_t space_at_back(std::string_view s) {
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at_front(s.substr(s.size() - n)) == n) return n;
    return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    while (size_t n = space_at_front(text)) text.remove_prefix(n);
    while (size_t n = space_at_back(text)) text.remove_suffix(n);
    return text;
}

std::optional<BridgeInput> BridgeLineReader::next() {
    for (;;) {
        auto lf = buf_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buf_.substr(0, lf);
            buf_.erase(0, lf + 1);
            if (skipping_) {
                skipping_ = false;
                continue;
            }
            if (line.size() > MAX_BRIDGE_LINE_BYTES) return OversizedLine{};
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!valid_utf8(line)) return std::nullopt;
            return std::string(trim_unicode(line));
        }
        if (buf_.size() > MAX_BRIDGE_LINE_BYTES) {
            // Too long already: drop what came and the rest of the line as it arrives.
            buf_.clear();
            bool first = !skipping_;
            skipping_ = true;
            if (first) return OversizedLine{};
        }
        if (eof_) {
            if (buf_.empty() || skipping_) return std::nullopt;
            std::string line;
            line.swap(buf_);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!valid_utf8(line)) return std::nullopt;
            return std::string(trim_unicode(line));
        }
        char chunk[READ_CHUNK];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0)
            eof_ = true;
        else
            buf_.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace zr::mayday
