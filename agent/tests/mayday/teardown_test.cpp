#include "mayday/teardown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mayday/orphan_watchdog.hpp"
#include "support/async_test_util.hpp"
#include "support/env_guard.hpp"
#include "util/logging.hpp"
#include "video/video_pipeline.hpp"

namespace zr::mayday {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::awaitable<void> hang() {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> barrier_fixed(bool reached, std::chrono::milliseconds) {
    co_return reached;
}

TeardownLimits quick(bool barrier_reached) {
    TeardownLimits l;
    l.close_tasks = 50ms;
    l.after_cancel = 2s;
    l.barrier = 50ms;
    l.pause = 10ms;
    l.max_attempts = 3;
    l.barrier_wait = [barrier_reached](std::chrono::milliseconds ms) {
        return barrier_fixed(barrier_reached, ms);
    };
    return l;
}

TEST(MaydayTeardown, RevokedOnceAfterTheBarrierAndAHungCloseTaskIsCancelled) {
    Runtime rt(2);
    test::EnvGuard env;
    env.set("ZR_UI_BRIDGE", "1");
    SessionRegistry sessions;
    CloseTaskList tasks;
    ::testing::internal::CaptureStdout();
    auto r = test::run_coro(rt, [&]() -> asio::awaitable<Result<>> {
        start_close_task(tasks, hang());
        co_return co_await mayday_teardown(sessions, tasks, quick(true));
    }());
    log::flush();  // bridge lines leave through the writer thread
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(tasks.empty());
    EXPECT_EQ(out, "ZR_MAYDAY_REVOKED\n");
}

TEST(MaydayTeardown, GivesUpWithoutRevokedWhenTheBarrierIsNeverReached) {
    Runtime rt(2);
    test::EnvGuard env;
    env.set("ZR_UI_BRIDGE", "1");
    SessionRegistry sessions;
    CloseTaskList tasks;
    ::testing::internal::CaptureStdout();
    auto r = test::run_coro(rt, mayday_teardown(sessions, tasks, quick(false)));
    log::flush();  // bridge lines leave through the writer thread
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("after 3 attempts"), std::string::npos);
    EXPECT_EQ(out.find("ZR_MAYDAY_REVOKED"), std::string::npos);
}

// The display-restoration check itself: a live video pipeline must have carried out every reset
// asked of it before the run reports that it ended.
TEST(MaydayTeardown, RevokedOnlyAfterALivePipelineCarriedOutItsResets) {
    Runtime rt(2);
    test::EnvGuard env;
    env.set("ZR_UI_BRIDGE", "1");
    auto pipeline = try_start_video_pipeline(0);  // its video thread idles without viewers
    ASSERT_TRUE(pipeline.has_value());
    auto& control = *(*pipeline)->control;
    SessionRegistry sessions;
    CloseTaskList tasks;
    TeardownLimits limits;  // the real barrier
    limits.max_attempts = 1;
    ::testing::internal::CaptureStdout();
    auto r = test::run_coro(rt, mayday_teardown(sessions, tasks, limits));
    // Every reset asked before the end was acknowledged by then: the next one is the first not.
    uint64_t next = control.ask_reset();
    uint64_t acknowledged = control.reset_acknowledged();
    log::flush();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(acknowledged, next - 1);
    EXPECT_GE(acknowledged, 2u);  // the end's reset and the barrier's own
    EXPECT_EQ(out, "ZR_MAYDAY_REVOKED\n");
}

TEST(MaydayTeardown, CloseTasksWaitedWithADeadline) {
    Runtime rt(2);
    CloseTaskList tasks;
    bool in_time = test::run_coro(rt, [&]() -> asio::awaitable<bool> {
        start_close_task(tasks, hang());
        co_return co_await await_close_tasks(30ms, tasks);
    }());
    EXPECT_FALSE(in_time);
    EXPECT_EQ(tasks.size(), 1u);
    CloseTaskList none;
    EXPECT_TRUE(test::run_coro(rt, await_close_tasks(0ms, none)));
}

TEST(OrphanWatchdog, ParentPidText) {
    struct Case {
        const char* text;
        std::optional<uint32_t> pid;
    };
    const Case cases[] = {{"1234", 1234},
                          {" 1234\t", 1234},
                          {"+77", 77},
                          {"4294967295", 4294967295u},
                          {"4294967296", std::nullopt},
                          {"-5", std::nullopt},
                          {"+", std::nullopt},
                          {"12a", std::nullopt},
                          {"", std::nullopt},
                          {"1 2", std::nullopt}};
    for (auto& c : cases) EXPECT_EQ(parse_parent_pid(c.text), c.pid) << c.text;
}

}  // namespace
}  // namespace zr::mayday
