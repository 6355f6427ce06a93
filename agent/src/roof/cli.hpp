#pragma once
// The command line of zr-agent: argument readers shared by the dispatch and its tests.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace zr {

// "zr-agent <version> (build <build>, commit <commit>)", "unknown" for what is not set.
std::string version_line();

// What "--help" prints: the commands and their arguments.
std::string usage_text();

// The line after the report of "run" without agent.json: how to enroll first.
inline constexpr const char* ENROLL_HINT =
    "This PC is not enrolled yet: run \"zr-agent enroll --server URL --email EMAIL "
    "--password-stdin\" first (the password is read from standard input).";

// Element `i` of the argument list, when present.
std::optional<std::string> arg_at(const std::vector<std::string>& args, size_t i);

// "mfprobe": the pair only when elements 2 and 3 are both valid unsigned 32-bit numbers.
std::optional<std::pair<uint32_t, uint32_t>> mfprobe_size(const std::vector<std::string>& args);

struct FleetCommand {
    std::string op;  // element 2, default "stats"
    json args;       // element 3 as JSON; an empty object when absent or not JSON
};
FleetCommand fleet_command(const std::vector<std::string>& args);

struct StreamTestCommand {
    uint64_t seconds = 6;  // element 2
    uint64_t monitor = 0;  // element 3
};
StreamTestCommand stream_test_command(const std::vector<std::string>& args);

}  // namespace zr
