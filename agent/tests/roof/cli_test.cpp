#include "roof/cli.hpp"

#include <gtest/gtest.h>

namespace zr {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, FleetArguments) {
    auto c = fleet_command({"zr-agent", "fleet"});
    EXPECT_EQ(c.op, "stats");
    EXPECT_EQ(c.args, json::object());

    c = fleet_command({"zr-agent", "fleet", "ls", "not json"});
    EXPECT_EQ(c.op, "ls");
    EXPECT_EQ(c.args, json::object());

    c = fleet_command({"zr-agent", "fleet", "ls", R"({"path":"/x","n":[1]})"});
    EXPECT_EQ(c.args, json::parse(R"({"n":[1],"path":"/x"})"));

    c = fleet_command({"zr-agent", "fleet", "ls", "[1,2]"});  // any JSON value is kept
    EXPECT_EQ(c.args, json::parse("[1,2]"));
}

TEST(CommandLine, StreamTestNumbers) {
    struct Case {
        Args args;
        uint64_t seconds;
        uint64_t monitor;
    };
    const std::vector<Case> cases = {
        {{"a", "stream-test"}, 6, 0},
        {{"a", "stream-test", "-5", "x"}, 6, 0},
        {{"a", "stream-test", "+10"}, 10, 0},
        {{"a", "stream-test", "3", "2"}, 3, 2},
        {{"a", "stream-test", "18446744073709551616", "4294967296"}, 6, 4294967296},
        {{"a", "stream-test", "1", "18446744073709551616"}, 1, 0},
    };
    for (const auto& c : cases) {
        auto s = stream_test_command(c.args);
        EXPECT_EQ(s.seconds, c.seconds) << c.args.size();
        EXPECT_EQ(s.monitor, c.monitor);
    }
}

TEST(CommandLine, MfprobeSizeOnlyWhenBothValid) {
    using Size = std::optional<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(mfprobe_size({"a", "mfprobe", "1280", "720"}), Size({1280, 720}));
    EXPECT_EQ(mfprobe_size({"a", "mfprobe", "1280"}), std::nullopt);
    EXPECT_EQ(mfprobe_size({"a", "mfprobe", "1280", "x"}), std::nullopt);
    EXPECT_EQ(mfprobe_size({"a", "mfprobe"}), std::nullopt);
}

}  // namespace
}  // namespace zr
