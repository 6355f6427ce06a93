#pragma once
// Connection-approval state of the run command, created once per process before the first
// signaling connection and kept across reconnects.
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/env.hpp"

namespace zr {

// One-shot yes/no answer to an approval request (capacity 1).
using ApprovalAnswer =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Session id -> the answer channel of the approval it waits for. Lock held only briefly,
// never across an await.
struct PendingApprovals {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<ApprovalAnswer>> entries;

    // Sends the answer to the waiting session and removes its entry; false when none waits.
    bool answer(const std::string& session_id, bool yes) {
        std::shared_ptr<ApprovalAnswer> ch;
        {
            std::lock_guard lk(mu);
            auto it = entries.find(session_id);
            if (it == entries.end()) return false;
            ch = std::move(it->second);
            entries.erase(it);
        }
        ch->try_send(boost::system::error_code{}, yes);
        return true;
    }
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// One-shot hand-off signal of the orphan watchdog; a value and a closed channel mean the same.
using HandoffSignal =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using HandoffReceiver = std::shared_ptr<HandoffSignal>;

// ZR_REQUIRE_APPROVAL is exactly "1".
inline bool approval_forced_from_env() {
    return env_is_one("ZR_REQUIRE_APPROVAL");
}

struct RunState {
    bool approval_forced = false;
    SharedFlag approval_required;
    std::shared_ptr<PendingApprovals> pending;

    static RunState create(bool forced) {
        return RunState{forced, std::make_shared<std::atomic<bool>>(forced),
                        std::make_shared<PendingApprovals>()};
    }
};

}  // namespace zr
