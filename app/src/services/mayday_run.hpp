// The Quick Support run record as the shell and the workers reach it. Until Quick Support is
// built no run ever starts, so the record always reports no child.
#pragma once

#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace vemto {

class MaydayRun {
  public:
    virtual ~MaydayRun() = default;
    std::mutex mutex;  // the run record's lock; taken before `AgentSlot`'s

    // Each call below expects the caller to hold `mutex`.
    virtual bool child_is_running() { return false; }
    virtual bool stop_confirmed() { return false; }
    // The `running` flag of the shared state.
    virtual bool running() { return false; }
    virtual void cancel_unattended_resume() {}
    // Starts the safe stop: the Quick Support status, or the sentence why the revoke line
    // could not be sent.
    virtual std::expected<nlohmann::json, std::string> revoke_mayday(bool keep_resume) {
        (void)keep_resume;
        return std::unexpected(std::string("Quick Support is not running"));
    }
};

}  // namespace vemto
