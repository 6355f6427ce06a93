#include "util/numbers.hpp"

#include <limits>

namespace zr {

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (value > (max - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

namespace {

bool is_unicode_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at `i`; returns its length, 0 when not well formed.
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    for (;;) {
        uint32_t cp;
        size_t len = s.empty() ? 0 : decode_at(s, 0, cp);
        if (len == 0 || !is_unicode_space(cp)) break;
        s.remove_prefix(len);
    }
    for (;;) {
        if (s.empty()) break;
        // Step back to the start of the last code point.
        size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
               s.size() - start < 4)
            --start;
        uint32_t cp;
        size_t len = decode_at(s, start, cp);
        if (len == 0 || start + len != s.size() || !is_unicode_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

std::optional<std::pair<uint32_t, uint32_t>> parse_resolution(std::string_view text) {
    size_t x = text.find_first_of("xX");
    if (x == std::string_view::npos) return std::nullopt;
    constexpr uint64_t MAX = std::numeric_limits<uint32_t>::max();
    auto w = parse_unsigned(trim_unicode_space(text.substr(0, x)), MAX);
    auto h = parse_unsigned(trim_unicode_space(text.substr(x + 1)), MAX);
    if (!w || !h) return std::nullopt;
    return std::pair{static_cast<uint32_t>(*w), static_cast<uint32_t>(*h)};
}

std::optional<uint32_t> parse_u32_option(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto v = parse_unsigned(*text, std::numeric_limits<uint32_t>::max());
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

std::optional<uint16_t> parse_port_value(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto v = parse_unsigned(*text, std::numeric_limits<uint16_t>::max());
    if (!v) return std::nullopt;
    return static_cast<uint16_t>(*v);
}

std::optional<uint64_t> parse_u64_option(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return parse_unsigned(*text, std::numeric_limits<uint64_t>::max());
}

}  // namespace zr
