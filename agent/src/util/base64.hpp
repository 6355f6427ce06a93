#pragma once
// Standard base64 with padding.
#include <optional>
#include <string>
#include <string_view>

namespace zr {

std::string base64_encode(std::string_view bytes);

// Strict: only the standard alphabet, length a multiple of four, padding only at the end.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zr
