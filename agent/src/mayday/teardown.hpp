#pragma once
// Ending a support invitation provably: the local stop, ending every live session with a close
// task per session, waiting for those tasks, and the teardown that reports the end to the app
// only after every peer connection is closed and every video pipeline handled its reset.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/run_state.hpp"
#include "session/live_session.hpp"
#include "util/error.hpp"

namespace zr::mayday {

// One task that closes an ended session's peer connection.
struct CloseTask {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<boost::asio::cancellation_signal> cancel =
        std::make_shared<boost::asio::cancellation_signal>();
};
using CloseTaskList = std::vector<CloseTask>;

struct TeardownLimits {
    std::chrono::milliseconds close_tasks{35000};  // first wait for the close tasks
    std::chrono::milliseconds after_cancel{1000};  // wait for cancelled close tasks
    std::chrono::milliseconds barrier{5000};       // display-restoration barrier
    std::chrono::milliseconds pause{1000};         // before the teardown starts over
    // A pipeline that never acknowledges must not keep the agent alive for ever; this many
    // rounds (about 6 s each) end the run with a failure instead.
    unsigned max_attempts = 5;
    // The barrier itself (tests replace it): true when every pipeline acknowledged in time.
    std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds)> barrier_wait;
};

// Sets the stop flag, tells every live session to end and resets the pipelines (no waiting).
void local_mayday_stop(const SharedFlag& local_stop);

// Ends every session of the map: end signal, pipeline reset, receipt paragraphs, and one close
// task per session appended to `tasks`.
void end_all_sessions(SessionRegistry& sessions, CloseTaskList& tasks);

// Starts `task` as a close task of the list.
void start_close_task(CloseTaskList& tasks, boost::asio::awaitable<void> task);

// True when every task finished within `limit`; finished tasks leave the list.
boost::asio::awaitable<bool> await_close_tasks(std::chrono::milliseconds limit,
                                               CloseTaskList& tasks);

// Completes once the barrier is reached (then "ZR_MAYDAY_REVOKED" when bridged); fails after
// `limits.max_attempts` rounds that missed it.
boost::asio::awaitable<Result<>> mayday_teardown(SessionRegistry& sessions, CloseTaskList& tasks,
                                                 TeardownLimits limits = {});

}  // namespace zr::mayday
