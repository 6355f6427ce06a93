#include "util/memory.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>

#include "util/runtime.hpp"

// g++ 12 misreads the sized delete of asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zr {
namespace {

using Clock = std::chrono::steady_clock;
// Quiet time after the last large buffer before the trim: long enough for the message's handler
// to have let it go, short enough that memory is back within seconds.
constexpr auto SETTLE = std::chrono::milliseconds(1500);
constexpr auto LATE_TRIM = std::chrono::milliseconds(2000);

std::mutex g_mu;
bool g_scheduled = false;
Clock::time_point g_last;

void trim() {
    ::malloc_trim(0);
}

asio::awaitable<void> trim_when_quiet() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        Clock::time_point due;
        {
            std::lock_guard lk(g_mu);
            due = g_last + SETTLE;
            if (Clock::now() >= due) {
                g_scheduled = false;
                break;
            }
        }
        timer.expires_at(due);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_await run_blocking(&trim);
    // Once more a little later, for what the message's handlers still held the first time.
    timer.expires_after(LATE_TRIM);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await run_blocking(&trim);
}

}  // namespace

void bound_retained_memory() {
    ::mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
    ::mallopt(M_TRIM_THRESHOLD, RETAINED_TOP_BYTES);
}

void return_freed_memory_soon() {
    auto* rt = Runtime::current();
    if (!rt) return;
    {
        std::lock_guard lk(g_mu);
        g_last = Clock::now();
        if (g_scheduled) return;
        g_scheduled = true;
    }
    asio::co_spawn(rt->io(), trim_when_quiet(), asio::detached);
}

}  // namespace zr
