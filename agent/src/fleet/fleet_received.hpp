#pragma once
// Files sent whole inside a request: "write" lands them in Downloads under a free name,
// "print" spools them and hands them to a printer. At most 12 MiB; larger files go through
// the resumable upload.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zr::fleet {

inline constexpr uint64_t DIRECT_TRANSFER_MAX_BYTES = 12ull << 20;

json fleet_write(const json& args, const std::filesystem::path& receipts);
json fleet_print(const json& args, const std::filesystem::path& receipts);

// Lenient base64: CR, LF and "=" are skipped anywhere, any other byte outside the standard
// alphabet fails, leftover bits are dropped.
std::optional<std::string> lenient_base64_decode(std::string_view text);

// The plain file name a request's "name" gives: its last component ("/" and "\" separate, a
// drive or root is no component), or `fallback` when there is none.
std::string received_file_name(const json& name, std::string_view fallback);

}  // namespace zr::fleet
