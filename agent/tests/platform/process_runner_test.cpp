#include "platform/process_runner.hpp"

#include <gtest/gtest.h>

#include <future>

namespace zr::platform {
namespace {

TEST(SystemProcessRunner, ArgumentsPassAsGivenAndBothStreamsAreCaptured) {
    auto r = system_process_runner()->run(
        {"sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "it's; $(x)", ""});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->out, "a b|it's; $(x)||");
    EXPECT_EQ(r->err, "oops\n");
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->success());
}

TEST(SystemProcessRunner, AMissingProgramFailsToStartWithTheSystemText) {
    auto r = system_process_runner()->run({"zr-no-such-program"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
    EXPECT_FALSE(system_process_runner()->start({"zr-no-such-program"}));
}

TEST(SystemProcessRunner, StartReturnsAtOnceAndReportsTheEnd) {
    std::promise<ProcessExit> ended;
    auto done = ended.get_future();
    auto r = system_process_runner()->start({"sh", "-c", "echo why >&2; exit 5"},
                                            [&](ProcessExit e) { ended.set_value(std::move(e)); });
    ASSERT_TRUE(r);
    auto e = done.get();
    EXPECT_EQ(e.exit_code, 5);
    EXPECT_EQ(e.err, "why\n");
}

}  // namespace
}  // namespace zr::platform
