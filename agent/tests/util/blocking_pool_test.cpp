#include "util/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <future>
#include <stdexcept>
#include <string>

#include "util/runtime.hpp"

namespace zr {
namespace {

using namespace std::chrono_literals;

template <typename T>
T run(Runtime& rt, asio::awaitable<T> aw) {
    return asio::co_spawn(rt.io(), std::move(aw), asio::use_future).get();
}

std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(BlockingPool, StartsThreadsAsWorkComesUpToItsLimitAndEndsThemWhenIdle) {
    BlockingPool pool(3, 200ms);
    EXPECT_EQ(pool.threads(), 0u);

    // Four jobs held until released: three run at once, the fourth waits its turn.
    std::atomic<int> started{0}, done{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 4; ++i)
        pool.post([&] {
            started.fetch_add(1);
            started.notify_all();
            released.wait();
            ++done;
        });
    for (int n = started.load(); n < 3; n = started.load()) started.wait(n);
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(started.load(), 3);
    release.set_value();

    // With nothing more to do every thread ends.
    for (int i = 0; i < 100 && pool.threads() != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(pool.threads(), 0u);

    // Work after that starts a thread again.
    std::promise<std::string> name;
    pool.post([&] { name.set_value(thread_name()); });
    EXPECT_EQ(name.get_future().get(), "zr-blocking");
}

TEST(BlockingPool, RunBlockingReturnsValuesAndRethrows) {
    Runtime rt(2, 2);
    auto twice = [](int v) -> asio::awaitable<int> {
        co_return co_await run_blocking([v] { return 2 * v; });
    };
    EXPECT_EQ(run(rt, twice(21)), 42);

    auto where = []() -> asio::awaitable<std::string> {
        std::string pool_thread = co_await run_blocking([] { return thread_name(); });
        co_return pool_thread + "/" + thread_name();
    };
    EXPECT_EQ(run(rt, where()), "zr-blocking/zr-worker");

    auto throws = []() -> asio::awaitable<int> {
        co_await run_blocking([] { throw std::runtime_error("boom"); });
        co_return 0;
    };
    EXPECT_THROW(run(rt, throws()), std::runtime_error);
}

}  // namespace
}  // namespace zr
