#include "core/url.hpp"

#include <gtest/gtest.h>

namespace zr {
namespace {

TEST(Url, ParsesWhatTheAgentUses) {
    auto u = parse_url("HTTPS://Example.com:8443/a/b?c=d#frag").value();
    EXPECT_EQ(u.scheme, "https");
    EXPECT_EQ(u.host, "Example.com");
    EXPECT_EQ(u.port, 8443);
    EXPECT_EQ(u.target, "/a/b?c=d");
    EXPECT_EQ(parse_url("wss://h").value().port, 443);
    EXPECT_EQ(parse_url("ws://h").value().target, "/");
    auto v6 = parse_url("ws://[::1]:9/ws").value();
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(v6.port, 9);
    for (const char* bad : {"example.com", "://x", "http://", "http://h:0", "http://h:70000",
                            "http://u:p@h/", "http://[::1/"})
        EXPECT_FALSE(parse_url(bad).has_value()) << bad;
}

TEST(Url, LoopbackHosts) {
    for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1", "[::1]"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char* h : {"128.0.0.1", "10.0.0.1", "localhost.example.com", "::2", "example.com",
                          "127.0.0.1.nip.io", ""})
        EXPECT_FALSE(is_loopback_host(h)) << h;
}

}  // namespace
}  // namespace zr
