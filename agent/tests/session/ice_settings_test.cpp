#include "session/ice_settings.hpp"

#include <gtest/gtest.h>

namespace zr {
namespace {

TEST(IceSettings, PortFromEnvironment) {
    struct Case {
        const char* value;
        uint16_t want;
    } cases[] = {{nullptr, 51820}, {"", 51820},     {"65536", 51820}, {" 5000", 51820},
                 {"-1", 51820},    {"+", 51820},    {"+5000", 5000},  {"0", 0},
                 {"65535", 65535}, {"5000 ", 51820}};
    for (auto c : cases) {
        if (c.value)
            ::setenv("ZR_ICE_PORT", c.value, 1);
        else
            ::unsetenv("ZR_ICE_PORT");
        EXPECT_EQ(ice_udp_port(), c.want) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("ZR_ICE_PORT");
}

TEST(IceSettings, MuxOnlyForExactlyOne) {
    for (auto [v, want] : {std::pair{"1", true}, {"true", false}, {"1 ", false}, {"yes", false}}) {
        ::setenv("ZR_ICE_MUX", v, 1);
        EXPECT_EQ(ice_mux_requested(), want) << v;
    }
    ::unsetenv("ZR_ICE_MUX");
    EXPECT_FALSE(ice_mux_requested());
}

TEST(IceSettings, ServerList) {
    EXPECT_TRUE(ice_server_list(json()).empty());
    EXPECT_TRUE(ice_server_list(json::object()).empty());
    EXPECT_TRUE(ice_server_list("stun:x").empty());
    EXPECT_TRUE(ice_server_list(json::array()).empty());

    auto v = parse_json(R"([
        {"urls": "stun:a.example:3478"},
        "stun:bare",
        {"urls": []},
        {"urls": [7]},
        {"urls": ["turn:b", 5, "turns:c"], "username": "u", "credential": 42},
        {"urls": 3},
        {"username": "x"},
        {"urls": ["turn:d"], "username": "n", "credential": "p", "extra": true}
    ])")
                 .value();
    auto list = ice_server_list(v);
    std::vector<IceServerEntry> want = {
        {{"stun:a.example:3478"}, "", ""},
        {{"turn:b", "turns:c"}, "u", ""},
        {{"turn:d"}, "n", "p"},
    };
    EXPECT_EQ(list, want);
}

}  // namespace
}  // namespace zr
