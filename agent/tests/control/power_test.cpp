#include "control/power.hpp"

#include <gtest/gtest.h>

#include "platform/fake/recording_runner.hpp"
#include "support/env_guard.hpp"

namespace zr {
namespace {

using Argv = std::vector<std::string>;

TEST(PowerAction, EachWordStartsItsCommandWithoutWaiting) {
    test::EnvGuard env;
    env.set("XDG_SESSION_ID", "c7");
    struct Case {
        std::string action;
        Argv argv;
    };
    const Case cases[] = {
        {"lock", {"loginctl", "lock-session"}},
        {"logout", {"loginctl", "terminate-session", "c7"}},
        {"restart", {"systemctl", "reboot"}},
        {"shutdown", {"systemctl", "poweroff"}},
    };
    for (auto& c : cases) {
        platform::fake::ScopedRunner runner;
        power_action(c.action);
        auto calls = runner->calls();
        ASSERT_EQ(calls.size(), 1u) << c.action;
        EXPECT_EQ(calls[0].argv, c.argv);
        EXPECT_FALSE(calls[0].waited) << c.action;
    }
}

TEST(PowerAction, OtherWordsAndOtherCaseStartNothing) {
    platform::fake::ScopedRunner runner;
    for (auto w : {"Lock", "LOCK", "reboot", "", "shutdown ", "sleep"}) power_action(w);
    EXPECT_TRUE(runner->calls().empty());
}

TEST(PowerAction, LogoutNeedsTheAgentsOwnSession) {
    using S = std::optional<std::string>;
    struct Case {
        S xdg;
        std::string audit;
        S session;
    };
    const Case cases[] = {
        {"42", "7\n", "42"},
        // A session id that could reach further than one argument is not used: the kernel's
        // session of this process is, when it has one.
        {"--all", "7\n", "7"},
        {"--all", "4294967295", std::nullopt},
        {"c 2", "", std::nullopt},
        {std::nullopt, "12", "12"},
        {std::nullopt, "-1", std::nullopt},
        {"", "4294967295\n", std::nullopt},
    };
    for (auto& c : cases)
        EXPECT_EQ(choose_login_session(c.xdg, c.audit), c.session)
            << c.xdg.value_or("(unset)") << " / " << c.audit;
    test::EnvGuard env;
    env.set("XDG_SESSION_ID", "42");
    EXPECT_EQ(power_command("logout"), (Argv{"loginctl", "terminate-session", "42"}));
}

TEST(PowerAction, AProgramThatCannotStartDoesNotThrow) {
    platform::fake::ScopedRunner runner;
    runner->refuse("loginctl", "No such file or directory (os error 2)");
    power_action("lock");
    EXPECT_EQ(runner->calls().size(), 1u);
}

TEST(KeepAwake, EachRoundStartsAnIdleAndSleepInhibitorForFortySeconds) {
    platform::fake::ScopedRunner runner;
    keep_awake_once();
    runner->refuse("systemd-inhibit", "No such file or directory (os error 2)");
    keep_awake_once();  // a missing program is tried again next round
    auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 2u);
    const Argv want{"systemd-inhibit",
                    "--what=idle:sleep",
                    "--who=Vemto",
                    "--why=unattended remote access",
                    "--mode=block",
                    "sleep",
                    "40"};
    EXPECT_EQ(calls[0].argv, want);
    EXPECT_EQ(calls[1].argv, want);
    EXPECT_FALSE(calls[0].waited);
}

}  // namespace
}  // namespace zr
