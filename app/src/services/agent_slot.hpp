// The unattended agent: where the program is, the slot holding its child, start, stop and the
// watcher of its output lines.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace vemto {

inline constexpr const char* APP_VERSION = "0.14.6";
inline constexpr const char* APP_BUILD = "202608082011";

struct AgentSlot {
    std::mutex mutex;
    std::optional<ChildProcess> child;
    std::shared_ptr<std::atomic<bool>> enroll_required = std::make_shared<std::atomic<bool>>(false);
    // The self-update check each "ZR_UPDATE_NOW" line runs: returns only its failure sentence.
    std::function<std::string()> update_check;
};

// "zr-agent" in the app's own folder; nothing when it is not there (no search on PATH).
std::optional<std::filesystem::path> agent_exe_path();

bool agent_child_running(AgentSlot& slot);  // caller holds slot.mutex
std::expected<void, std::string> start_unattended_agent(AgentSlot& slot);  // caller holds it
void stop_child(AgentSlot& slot);                                          // caller holds it

// What one output line of the unattended agent means.
enum class AgentLine { EnrollRequired, UpdateNow, Other };
AgentLine classify_agent_line(std::string_view line);
// Reads the agent's output until it ends, a read fails or a line is not UTF-8; owns `fd`.
// Runs `update_check` on this thread for each update line; no line is read meanwhile.
void agent_output_watcher(std::shared_ptr<std::atomic<bool>> enroll_required,
                          std::function<std::string()> update_check, int fd);

}  // namespace vemto
