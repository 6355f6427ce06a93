// The software encoder keeps standard error for the agent: OpenH264's own messages (it warns
// about screen-content settings at every start) go into the log instead.
#include "video/encoder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zr {
namespace {

// Everything written to file descriptor 2 while `f` runs.
template <typename F>
std::string stderr_of(F f) {
    std::fflush(stderr);
    FILE* tmp = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(tmp), 2);
    f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    std::rewind(tmp);
    for (int c; (c = std::fgetc(tmp)) != EOF;) out.push_back(char(c));
    std::fclose(tmp);
    return out;
}

TEST(VideoEncoder, OpenH264MessagesStayOffStandardError) {
    bool encoded = false;
    auto err = stderr_of([&] {
        auto enc = open_video_encoder(320, 240, 1'000'000, 30);
        ASSERT_TRUE(enc) << enc.error().text();
        std::vector<uint8_t> y(320 * 240, 16), uv(160 * 120, 128);
        auto out = encode_video_frame(*enc, y, uv, uv);
        encoded = out && !out->empty();
    });
    EXPECT_TRUE(encoded);
    EXPECT_EQ(err.find("OpenH264"), std::string::npos) << err;
}

}  // namespace
}  // namespace zr
