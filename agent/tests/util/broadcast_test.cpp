#include "util/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

namespace zr {
namespace {

TEST(Broadcast, EveryReceiverSeesEachValueOnce) {
    auto b = Broadcast<int>::create(4);
    auto r1 = b->subscribe();
    b->publish(1);
    auto r2 = b->subscribe();
    b->publish(2);
    EXPECT_EQ(r1.try_recv()->value, 1);
    EXPECT_EQ(r1.try_recv()->value, 2);
    EXPECT_FALSE(r1.try_recv().has_value());
    EXPECT_EQ(r2.try_recv()->value, 2);
    EXPECT_EQ(b->receiver_count(), 2u);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
    auto b = Broadcast<int>::create(2);
    auto r = b->subscribe();
    for (int i = 0; i < 5; ++i) b->publish(i);
    auto lag = r.try_recv();
    ASSERT_EQ(lag->status, RecvStatus::lagged);
    EXPECT_EQ(lag->skipped, 3u);
    EXPECT_EQ(r.try_recv()->value, 3);
    EXPECT_EQ(r.try_recv()->value, 4);
}

TEST(Broadcast, CloseDrainsThenReportsClosed) {
    auto b = Broadcast<int>::create(2);
    auto r = b->subscribe();
    b->publish(7);
    b->close();
    EXPECT_EQ(r.try_recv()->value, 7);
    EXPECT_EQ(r.try_recv()->status, RecvStatus::closed);
    EXPECT_EQ(b->publish(8), 0u);
}

TEST(Broadcast, CoroutineWakesOnPublishFromAnotherThread) {
    boost::asio::io_context io;
    auto b = Broadcast<int>::create(2);
    auto r = b->subscribe();
    int got = -1;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { got = *(co_await r.recv()).value; },
        boost::asio::detached);
    std::thread t([&] { b->publish(42); });
    io.run();
    t.join();
    EXPECT_EQ(got, 42);
}

TEST(Broadcast, WaitIsCancelledByTimerRace) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::io_context io;
    auto b = Broadcast<int>::create(2);
    auto r = b->subscribe();
    bool timer_won = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer t(io, std::chrono::milliseconds(10));
            auto res = co_await (r.recv() || t.async_wait(boost::asio::use_awaitable));
            timer_won = res.index() == 1;
        },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(timer_won);
    b->publish(1);  // no waiter left behind to wake
    EXPECT_EQ(r.try_recv()->value, 1);
}

// A wait for readiness that loses a race takes nothing: each round the other branch wakes first
// with a value already published behind it, and every value still comes out in order.
TEST(Broadcast, ReadinessLostToAnotherBranchTakesNothing) {
    using namespace boost::asio::experimental::awaitable_operators;
    using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    boost::asio::io_context io;  // one thread: both wake-ups are queued before either runs
    auto b = Broadcast<int>::create(64);
    auto r = b->subscribe();
    Gate gate(io, 1);
    std::vector<int> got;
    int gate_wins = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (;;) {
                auto woke = co_await (r.ready() || gate.async_receive(boost::asio::use_awaitable));
                if (woke.index() == 1) {
                    ++gate_wins;
                    continue;
                }
                auto v = r.try_recv();
                if (!v || v->status == RecvStatus::closed) co_return;
                got.push_back(*v->value);
            }
        },
        boost::asio::detached);
    auto settle = [&] {
        io.restart();
        io.poll();
    };
    for (int i = 0; i < 200; ++i) {
        settle();
        gate.try_send(boost::system::error_code{});
        b->publish(i);
    }
    settle();
    b->close();
    settle();
    EXPECT_GT(gate_wins, 0);
    ASSERT_EQ(got.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
}

// The video thread waits for its first viewer this way; the subscribe must end the wait, not
// the timeout.
TEST(Broadcast, FirstReceiverEndsTheProducersWait) {
    auto b = Broadcast<int>::create(2);
    EXPECT_FALSE(b->wait_for_receiver(std::chrono::milliseconds(1)));
    std::atomic<bool> waiting{false};
    std::chrono::steady_clock::duration waited{};
    bool saw = false;
    std::thread producer([&] {
        const auto t0 = std::chrono::steady_clock::now();
        waiting = true;
        saw = b->wait_for_receiver(std::chrono::seconds(60));
        waited = std::chrono::steady_clock::now() - t0;
    });
    while (!waiting) std::this_thread::yield();
    auto r = b->subscribe();
    producer.join();
    EXPECT_TRUE(saw);
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_TRUE(b->wait_for_receiver(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace zr
