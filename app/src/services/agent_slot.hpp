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
#include <string_view>

#include "platform/process.hpp"

namespace vemto {

// The standard input of one started agent. Answers to its approval questions are written here
// from the UI thread, never through the request queue, so a slow request cannot make them late.
class AgentInput {
  public:
    explicit AgentInput(int fd) : fd_(fd) {}
    ~AgentInput() { close(); }
    AgentInput(const AgentInput&) = delete;
    AgentInput& operator=(const AgentInput&) = delete;
    // Writes "ZR_APPROVE <id>" or "ZR_DENY <id>" as one line without blocking; false when the
    // agent's input is closed or the line could not be written whole.
    bool answer(const std::string& session, bool allow);
    void close();

  private:
    std::mutex mutex_;
    int fd_;
};

// What the watcher reports of one agent, on the watcher's thread.
struct AgentSignals {
    // A well-formed approval question of the agent behind `input`.
    std::function<void(std::shared_ptr<AgentInput> input, const std::string& session)> approval;
    // That agent's output ended: its open questions are void.
    std::function<void(std::shared_ptr<AgentInput> input)> ended;
};

struct AgentSlot {
    std::mutex mutex;
    std::optional<ChildProcess> child;
    std::shared_ptr<AgentInput> input;  // of `child`; closed when it is stopped
    std::shared_ptr<std::atomic<bool>> enroll_required = std::make_shared<std::atomic<bool>>(false);
    // The self-update check each "ZR_UPDATE_NOW" line runs: returns only its failure sentence.
    std::function<std::string()> update_check;
    AgentSignals signals;
    // Tests: the program to start instead of the agent beside the app.
    std::optional<std::filesystem::path> program;
};

// "zr-agent" in the app's own folder; nothing when it is not there (no search on PATH).
std::optional<std::filesystem::path> agent_exe_path();

bool agent_child_running(AgentSlot& slot);  // caller holds slot.mutex
std::expected<void, std::string> start_unattended_agent(AgentSlot& slot);  // caller holds it
void stop_child(AgentSlot& slot);                                          // caller holds it

// What one output line of the unattended agent means. A signal is a whole line: log lines that
// merely mention one are other lines.
struct AgentLine {
    enum class Kind { EnrollRequired, UpdateNow, ApprovalRequest, Other } kind = Kind::Other;
    std::string session;  // ApprovalRequest: 1-128 printable bytes without a blank
};
AgentLine parse_agent_line(std::string_view line);

struct WatcherHooks {
    std::shared_ptr<std::atomic<bool>> enroll_required;
    std::function<std::string()> update_check;
    std::shared_ptr<AgentInput> input;  // may be empty: approvals then go unreported
    AgentSignals signals;
};
// Reads the agent's output until it ends or a read fails; owns `fd`. Lines that are not UTF-8
// are skipped. An update line runs `update_check` on a thread of its own (one at a time) while
// reading goes on; the watcher returns only after that check has returned.
void agent_output_watcher(WatcherHooks hooks, int fd);
void agent_output_watcher(std::shared_ptr<std::atomic<bool>> enroll_required,
                          std::function<std::string()> update_check, int fd);

}  // namespace vemto
