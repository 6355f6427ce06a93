#include "mayday/teardown.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mayday/bridge_lines.hpp"
#include "session/receipt.hpp"
#include "session/session_end.hpp"
#include "util/logging.hpp"
#include "util/runtime.hpp"
#include "video/video_pipeline.hpp"

namespace zr::mayday {
namespace {

namespace asio = boost::asio;
constexpr const char* LOG = "zr_agent::mayday";
// Longest sleep between two looks at the close tasks or the acknowledgements.
constexpr std::chrono::milliseconds POLL_STEP{20};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> pipelines_acknowledged(std::chrono::milliseconds limit) {
    auto pairs = reset_all_pipelines();
    bool all = std::all_of(pairs.begin(), pairs.end(),
                           [](auto& p) { return p.first->reset_acknowledged() >= p.second; });
    if (all) co_return true;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto r = co_await (await_pipelines_reset(std::move(pairs)) ||
                       t.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0;
}

}  // namespace

void local_mayday_stop(const SharedFlag& local_stop) {
    if (local_stop) local_stop->exchange(true);
    broadcast_end_session();
    (void)reset_all_pipelines();
}

void start_close_task(CloseTaskList& tasks, asio::awaitable<void> task) {
    CloseTask t;
    auto done = t.done;
    asio::co_spawn(Runtime::current()->io(), std::move(task),
                   asio::bind_cancellation_slot(t.cancel->slot(),
                                                [done](std::exception_ptr) { done->store(true); }));
    tasks.push_back(std::move(t));
}

void end_all_sessions(SessionRegistry& sessions, CloseTaskList& tasks) {
    broadcast_end_session();
    (void)reset_all_pipelines();
    for (auto& s : sessions.take_all()) {
        close_session_receipt(s->session_id);
        // Ended by the host: this road never locks the PC.
        s->life->lock_settled = true;
        start_close_task(tasks, close_peer_task(std::move(s)));
    }
}

asio::awaitable<bool> await_close_tasks(std::chrono::milliseconds limit, CloseTaskList& tasks) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::erase_if(tasks, [](const CloseTask& t) { return t.done->load(); });
        if (tasks.empty()) co_return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        co_await sleep_for(std::min(std::max(left, std::chrono::milliseconds(1)), POLL_STEP));
    }
}

asio::awaitable<Result<>> mayday_teardown(SessionRegistry& sessions, CloseTaskList& tasks,
                                          TeardownLimits limits) {
    auto barrier = limits.barrier_wait ? limits.barrier_wait : pipelines_acknowledged;
    for (unsigned attempt = 1;; ++attempt) {
        end_all_sessions(sessions, tasks);
        bool closed = co_await await_close_tasks(limits.close_tasks, tasks);
        if (!closed) {
            ZR_WARN(LOG,
                    "MAYDAY terminal peer cleanup timed out; cancelling remaining close tasks");
            auto ex = Runtime::current()->io().get_executor();
            for (auto& t : tasks)
                asio::post(ex, [sig = t.cancel] { sig->emit(asio::cancellation_type::terminal); });
            closed = co_await await_close_tasks(limits.after_cancel, tasks);
        }
        if (closed && co_await barrier(limits.barrier)) {
            emit_bare_line("ZR_MAYDAY_REVOKED");
            co_return Result<>{};
        }
        if (attempt >= limits.max_attempts) {
            ZR_ERROR(LOG,
                     "MAYDAY local teardown did not reach the display-restoration barrier after "
                     "{} attempts; giving up",
                     attempt);
            co_return fail("MAYDAY teardown did not reach the display-restoration barrier after " +
                           std::to_string(attempt) + " attempts");
        }
        ZR_ERROR(LOG,
                 "MAYDAY local teardown did not reach the display-restoration barrier; retrying");
        co_await sleep_for(limits.pause);
    }
}

}  // namespace zr::mayday
