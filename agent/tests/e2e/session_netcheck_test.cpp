// "netcheck" as a person at the PC runs it: report on standard output, status 0.
#include <gtest/gtest.h>

#include "core/portmap.hpp"
#include "support/harness.hpp"

namespace zr::test {
namespace {

TEST(NetcheckCommand, ReportsWithoutALanAddress) {
    // Only where no route leaves this machine: the attempt must end before any discovery.
    if (local_ipv4_probe()) GTEST_SKIP() << "a LAN route exists; discovery would leave loopback";
    TestHome home;
    struct Case {
        std::optional<std::string> port_env;
        std::string port_line;
    } cases[] = {{std::nullopt, "  udp/51820            "},
                 {"+0", "  udp/0            available"},
                 {"70000", "  udp/51820            "}};
    for (auto& c : cases) {
        std::map<std::string, std::optional<std::string>> env;
        if (c.port_env) env["ZR_ICE_PORT"] = *c.port_env;
        auto p = spawn_agent(home, {"netcheck"}, env);
        ASSERT_EQ(p->wait_finished(20s), 0);
        auto lines = p->out_lines();
        ASSERT_GE(lines.size(), 8u) << p->out();
        EXPECT_EQ(lines[0], "Vemto network check");
        EXPECT_TRUE(lines[1].starts_with(c.port_line)) << lines[1];
        EXPECT_EQ(lines[2], "  router port mapping  no");
        EXPECT_EQ(lines[3], "  reason               could not work out this machine's LAN address");
        EXPECT_EQ(lines[4], "");
        EXPECT_EQ(lines[7], "  that fall back to the relay.");
        EXPECT_EQ(p->err(), "");
    }
}

}  // namespace
}  // namespace zr::test
