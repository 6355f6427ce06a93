#pragma once
// The fleet operations that change the machine, each run at most once per idempotency key
// (receipts.hpp). They take the request's arguments and the receipts folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace zr::fleet {

namespace fs = std::filesystem;

// "clip": text onto the clipboard.
inline constexpr size_t CLIP_MAX_BYTES = 256 * 1024;
json fleet_clip(const json& args, const fs::path& receipts);

// "open": an http(s) link, or a document or folder inside Downloads.
inline constexpr size_t OPEN_MAX_LINK_BYTES = 2000;
json fleet_open(const json& args, const fs::path& receipts);
// True for an extension (lower case, without the dot) of a document that may be opened.
bool openable_extension(std::string_view ext);

// "exec": /bin/sh -c with a time limit and capped output.
inline constexpr uint64_t EXEC_DEFAULT_TIMEOUT_SECS = 20;
inline constexpr uint64_t EXEC_MAX_TIMEOUT_SECS = 120;
inline constexpr size_t EXEC_MAX_OUTPUT_BYTES = 256 * 1024;
// How long the output is still read after the shell has ended: a process it left behind that
// holds the pipes must not hold the reply.
inline constexpr auto EXEC_OUTPUT_GRACE = std::chrono::seconds(2);
json fleet_exec(const json& args, const fs::path& receipts);
// The reply text of one captured stream: lossy UTF-8, "\n…(truncated)" when cut.
std::string exec_output_text(const std::string& bytes, bool truncated);

// "kill": one process by id.
json fleet_kill(const json& args, const fs::path& receipts);

// "rename": an item inside the home folder gets a new name in its folder.
json fleet_rename(const json& args, const fs::path& receipts);

// "wake": a magic packet for a MAC address on the LAN.
inline constexpr size_t MAGIC_PACKET_BYTES = 102;
json fleet_wake(const json& args, const fs::path& receipts);
std::string keep_hex_digits(std::string_view text);
std::string magic_packet(std::string_view twelve_hex_digits);

// The service's "power" and "update" requests.
json fleet_power_request(const json& args, const std::vector<std::string>& live_sessions,
                         const std::string& action);
json fleet_update_request(const json& args);

}  // namespace zr::fleet
