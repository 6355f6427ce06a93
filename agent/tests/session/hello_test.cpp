#include "session/hello.hpp"

#include <gtest/gtest.h>

namespace zr {
namespace {

TEST(Hello, ShapeAndEnvironment) {
    ::unsetenv("ZR_APP_VERSION");
    ::setenv("USER", "ada", 1);
    json caps = {{"audio", false}, {"clipboard", true}, {"control", true},  {"files", true},
                 {"power", true},  {"printing", true},  {"terminal", true}, {"view", true}};
    json monitors =
        json::array({{{"name", "A"}, {"id", "a"}, {"w", 1}, {"h", 2}, {"modes", json::array()}},
                     {{"name", "B"}, {"id", "b"}, {"w", 3}, {"h", 4}, {"modes", json::array()}}});
    auto h = build_hello(caps, {{"rtpH264", true}}, 1, monitors);
    std::string text = to_compact(h);
    EXPECT_TRUE(text.starts_with(R"({"capabilities":{"audio":false,)")) << text;
    EXPECT_TRUE(text.ends_with(R"("t":"hello","user":"ada","version":""})")) << text;
    EXPECT_EQ(h["monitor"], 1);
    EXPECT_EQ(h["monitors"].size(), 2u);
    EXPECT_EQ(h["os"], "windows");
    EXPECT_EQ(h["protocol"], 4);

    ::setenv("ZR_APP_VERSION", "2.1.0", 1);
    ::setenv("USER", "\xff\xfe", 1);  // not valid UTF-8: counts as unset
    h = build_hello(caps, json::object(), 0, json());
    EXPECT_EQ(h["version"], "2.1.0");
    EXPECT_EQ(h["user"], "");
    EXPECT_EQ(h["monitors"], json::array());
    EXPECT_EQ(build_hello(caps, json::object(), uint64_t{1} << 32, json())["monitor"],
              uint64_t{1} << 32);
    ::unsetenv("ZR_APP_VERSION");
}

}  // namespace
}  // namespace zr
