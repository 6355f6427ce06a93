#include "util/async_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

namespace zr {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> produce(std::shared_ptr<AsyncQueue<std::string>> q,
                              std::atomic<int>* pushed) {
    for (int i = 0; i < 5; ++i) {
        if (!q->push(std::string(100, 'x'), 100)) co_return;
        ++*pushed;
        co_await q->wait_room(250);
    }
}

// A producer that waits for room stays at most one value past the limit.
TEST(AsyncQueue, WeightedProducerWaitsForRoom) {
    asio::io_context io;
    auto q = std::make_shared<AsyncQueue<std::string>>();
    std::atomic<int> pushed{0};
    asio::co_spawn(io, produce(q, &pushed), asio::detached);
    auto settle = [&] {
        io.restart();
        io.poll();
    };
    settle();
    EXPECT_EQ(pushed.load(), 3);  // 300 bytes queued: the producer waits after its third
    EXPECT_TRUE(q->try_pop());    // 200 left: room for one more
    settle();
    EXPECT_EQ(pushed.load(), 4);
    EXPECT_EQ(q->size(), 3u);
    q->close();  // the wait ends and the next push is refused
    settle();
    EXPECT_EQ(pushed.load(), 4);
}

}  // namespace
}  // namespace zr
