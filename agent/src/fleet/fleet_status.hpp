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

// This system as "stats" names it: the os-release NAME (default "Linux") and VERSION_ID, then
// the kernel's release: "Debian GNU/Linux 12 (kernel 6.1.0-18-amd64)". Either part may be empty.
std::string os_text(std::string_view release_file, std::string_view kernel);

// {"charging", "percent"} from the power-supply folder's entries, or null without a battery.
json battery_status(const std::string& power_supply_dir);

// A resident size in KiB as the process list writes it: digit groups and " K" ("12,345 K").
std::string memory_text(uint64_t kib);

// The program name of a path: its last component without the part from its last dot (a name
// whose only dot leads keeps it).
std::string program_stem(std::string_view path);

}  // namespace zr::fleet
