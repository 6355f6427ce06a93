#include "util/env.hpp"

#include <gtest/gtest.h>

#include "core/run_state.hpp"
#include "support/env_guard.hpp"

namespace zr {
namespace {

TEST(Env, ExactlyOneSwitches) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"1", true},   {std::nullopt, false}, {"", false},     {"1 ", false},
        {"01", false}, {"true", false},       {"\xff", false},  // not valid UTF-8: unset
    };
    for (const auto& [value, want] : cases) {
        test::EnvGuard env;
        env.set("ZR_REQUIRE_APPROVAL", value);
        EXPECT_EQ(approval_forced_from_env(), want) << value.value_or("<unset>");
        EXPECT_EQ(env_is_one("ZR_REQUIRE_APPROVAL"), want);
    }
}

TEST(Env, VersionAndBuild) {
    test::EnvGuard env;
    env.set("ZR_APP_VERSION", " 1.2.3 ");
    env.set("ZR_APP_BUILD", std::nullopt);
    EXPECT_EQ(app_version(), " 1.2.3 ");  // taken unchanged
    EXPECT_EQ(app_build(), "");
    env.set("ZR_APP_VERSION", "");
    env.set("ZR_APP_BUILD", "b7");
    EXPECT_EQ(app_version(), "");
    EXPECT_EQ(app_build(), "b7");
    env.set("ZR_APP_VERSION", "\xc3\x28");
    EXPECT_EQ(app_version(), "");
}

TEST(Env, MachineName) {
    struct Case {
        std::optional<std::string> computer, host;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"DESK", "host", "DESK"},
        {std::nullopt, "host", "host"},
        {"", "host", "My PC"},  // an empty COMPUTERNAME does not fall through
        {std::nullopt, std::nullopt, "My PC"},
        {"\xff", "host", "host"},
        {std::nullopt, "", "My PC"},
    };
    for (const auto& c : cases) {
        test::EnvGuard env;
        env.set("COMPUTERNAME", c.computer);
        env.set("HOSTNAME", c.host);
        EXPECT_EQ(machine_name(), c.want);
    }
}

TEST(Env, ValidUtf8) {
    EXPECT_TRUE(valid_utf8("B\xc3\xbcro \xf0\x9f\x98\x80"));
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
        EXPECT_FALSE(valid_utf8(bad));
}

}  // namespace
}  // namespace zr
