#pragma once
// Numbers read from text: unsigned decimal, an optional single leading "+", then digits only,
// within the width of the field. Anything else is invalid and the caller's default applies.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace zr {

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);

// "WxH" (or "WXH"), each side trimmed of Unicode white space.
std::optional<std::pair<uint32_t, uint32_t>> parse_resolution(std::string_view text);

std::optional<uint32_t> parse_u32_option(std::optional<std::string_view> text);
std::optional<uint16_t> parse_port_value(std::optional<std::string_view> text);
std::optional<uint64_t> parse_u64_option(std::optional<std::string_view> text);

// Trims every Unicode white-space character at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zr
