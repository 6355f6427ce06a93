#pragma once
// Queries that look at this machine's files: "ls" lists a folder, "read" returns a file or a
// range of it as base64, "peek" is refused here. The agent's protected places are never
// listed or read.
#include <cstdint>

#include "util/json.hpp"

namespace zr::fleet {

inline constexpr size_t LS_MAX_ITEMS = 2000;
inline constexpr uint64_t READ_WHOLE_MAX_BYTES = 20ull << 20;  // whole files up to 20 MiB
inline constexpr uint64_t READ_RANGE_MAX_BYTES = 4ull << 20;   // one range at most 4 MiB

json fleet_ls(const json& args);
json fleet_read(const json& args);
json fleet_peek(const json& args);

}  // namespace zr::fleet
