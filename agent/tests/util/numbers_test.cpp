#include "util/numbers.hpp"

#include <gtest/gtest.h>

namespace zr {
namespace {

using Res = std::optional<std::pair<uint32_t, uint32_t>>;

TEST(ParseResolution, AcceptsAndRejects) {
    const std::vector<std::pair<std::string, Res>> cases = {
        {"1920x1080", Res({1920, 1080})},
        {"+1920x+1080", Res({1920, 1080})},
        {"  1920 X 1080\t", Res({1920, 1080})},
        {"\u3000"
         "1920x1080\u00a0",
         Res({1920, 1080})},  // Unicode white space is trimmed
        {"0x0", Res({0, 0})},
        {"4294967295x1", Res({4294967295u, 1})},
        {"4294967296x1", std::nullopt},
        {"1920*1080", std::nullopt},
        {"1920x", std::nullopt},
        {"x1080", std::nullopt},
        {"-1x5", std::nullopt},
        {"1920x1080x60", std::nullopt},
        {"19 20x1080", std::nullopt},
        {"++1x1", std::nullopt},
        {"+x1", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_resolution(text), want) << text;
}

TEST(ParseNumbers, OptionReaders) {
    EXPECT_EQ(parse_u32_option(std::nullopt), std::nullopt);
    EXPECT_EQ(parse_u32_option("4294967295"), 4294967295u);
    EXPECT_EQ(parse_u32_option("+7"), 7u);
    for (const char* bad : {"", "+", "-", "-1", " 1", "1 ", "4294967296", "1e3", "0x10", "+-1"})
        EXPECT_EQ(parse_u32_option(bad), std::nullopt) << bad;

    EXPECT_EQ(parse_port_value("+65535"), 65535);
    EXPECT_EQ(parse_port_value("0"), 0);
    EXPECT_EQ(parse_port_value("65536"), std::nullopt);
    EXPECT_EQ(parse_port_value(std::nullopt), std::nullopt);

    EXPECT_EQ(parse_u64_option("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(parse_u64_option("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_u64_option("00010"), 10u);
}

}  // namespace
}  // namespace zr
