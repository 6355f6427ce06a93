#pragma once
// Queries that tell how this machine is doing: "stats", "ps" and "printers". None answers an
// error: a figure that cannot be found out takes its neutral value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zr::fleet {

json fleet_stats(const json& args);
json fleet_ps(const json& args);
json fleet_printers(const json& args);

// "Windows", or "Windows 10|11 (build N)" for a major version of 10 or more.
struct OsVersion {
    uint32_t major = 0;
    uint32_t build = 0;
};
std::string os_text(std::optional<OsVersion> v);

// {"charging", "percent"} from the power-supply folder's entries, or null without a battery.
json battery_status(const std::string& power_supply_dir);

// A resident size in KiB as the process list writes it: digit groups and " K" ("12,345 K").
std::string memory_text(uint64_t kib);

// The program name of a path: its last component without the part from its last dot (a name
// whose only dot leads keeps it).
std::string program_stem(std::string_view path);

}  // namespace zr::fleet
