#include "platform/process_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "platform/fake/recording_runner.hpp"

namespace zr::platform {
namespace {

// This test program started again as "own-program-child CODE" ends at once with CODE, before
// any test runs.
[[maybe_unused]] const bool own_program_child = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> args;
    for (size_t i = 0; i < cmdline.size();) {
        size_t end = cmdline.find('\0', i);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(i, end - i));
        i = end + 1;
    }
    if (args.size() >= 2 && args[1] == "own-program-child")
        std::_Exit(args.size() == 3 ? std::atoi(args[2].c_str()) : 99);
    return false;
}();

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

// How the resolution change starts the agent as "setres": this program's own path, the
// arguments as given, its exit code back; never through the installed runner.
TEST(OwnProgram, RunsThisProgramAgainWithTheArgumentsAndGivesItsExitCode) {
    fake::ScopedRunner recording;
    for (int code : {0, 7}) {
        auto r = run_own_program({"own-program-child", std::to_string(code)});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->exit_code, code);
    }
    EXPECT_TRUE(recording->calls().empty());
}

}  // namespace
}  // namespace zr::platform
