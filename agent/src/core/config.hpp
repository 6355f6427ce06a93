#pragma once
// The data folder and agent.json, the agent's identity at the service.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zr {

struct AgentConfig {
    std::string signaling_url;
    std::string device_id;
    std::string key;
    std::string name;

    bool operator==(const AgentConfig&) const = default;
};

// "Vemto" inside the roaming application-data folder. Not created here.
std::filesystem::path config_dir();

// Reads agent.json; the key comes back unprotected.
Result<AgentConfig> load_agent_config();

// Writes agent.json whole (temporary file, rename), 0600 in a 0700 data folder, with the key
// in protected form.
Result<> save_agent_config(const AgentConfig& config);

// Creates the data folder (and missing parents); the folder itself is made private.
Result<> ensure_config_dir();

// The file's text for a record whose `key` is already in its stored (protected) form.
std::string agent_config_text(const AgentConfig& stored);

// Parses the file's text; `key` stays in its stored form.
Result<AgentConfig> parse_agent_config(std::string_view text);

// Stored form of a device key, and back; a value that does not unprotect is the key itself.
Result<std::string> protect_device_key(std::string_view key);
std::string unprotect_device_key(std::string_view stored);

}  // namespace zr
