#include "video/self_tests.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/fake/fake_hw_encoder.hpp"

namespace zr {
namespace {

// Runs `f` with a temporary file as its output and returns the lines written.
template <typename F>
std::vector<std::string> lines_of(F f) {
    std::FILE* tmp = std::tmpfile();
    f(tmp);
    std::rewind(tmp);
    std::vector<std::string> out;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, tmp)) {
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        out.push_back(s);
    }
    std::fclose(tmp);
    return out;
}

TEST(SelfTests, EncoderSelftestPrintsFiveFrames) {
    auto lines = lines_of([](std::FILE* f) { ASSERT_TRUE(encoder_selftest_to(f)); });
    ASSERT_EQ(lines.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(lines[size_t(i)].rfind("frame " + std::to_string(i) + ": ", 0), 0u)
            << lines[size_t(i)];
        EXPECT_NE(lines[size_t(i)].find(" bytes  first8=["), std::string::npos);
    }
    // The first frame starts with a start code and the SPS.
    EXPECT_NE(lines[0].find("first8=[00, 00, 00, 01, 67"), std::string::npos) << lines[0];
}

TEST(SelfTests, MfprobeWithoutHardwareEncoder) {
    int status = -1;
    auto lines = lines_of([&](std::FILE* f) { status = run_mfprobe_to(f, std::nullopt); });
    EXPECT_EQ(status, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("mfprobe pid ", 0), 0u);
    EXPECT_EQ(lines[1], "ABSENT no hardware H.264 encoder registered");
}

TEST(SelfTests, MfprobeReportsATransformThatDeliversTooLittle) {
    auto plat = std::make_shared<platform::FakeHwEncoderPlatform>();
    auto log = std::make_shared<platform::FakeTransformLog>();
    for (int k = 0; k < 2; ++k) {  // one for the search, one for the session
        auto t = std::make_unique<platform::FakeTransform>(log);
        for (int i = 0; i < 9; ++i) {
            t->outputs.push_back(
                platform::HwOutput{platform::HwOutputStatus::sample, {0, 0, 1, 9}});
            t->outputs.push_back(platform::HwOutput{platform::HwOutputStatus::no_sample, {}});
        }
        plat->transforms.push_back(std::move(t));
    }
    platform::set_hw_encoder_for_tests(plat);
    int status = -1;
    auto lines = lines_of([&](std::FILE* f) {
        status = run_mfprobe_to(f, std::pair{1280u, 720u});
    });
    platform::set_hw_encoder_for_tests(nullptr);
    EXPECT_EQ(status, 3);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "MFT Fake H.264 Encoder MFT");
    EXPECT_EQ(lines[2], "TRY 1280 720");
    EXPECT_EQ(lines[3], "ASYNC false");
    EXPECT_EQ(lines[4], "NO 1280 720 only 9 of 30 frames produced any bytes");
}

TEST(SelfTests, NalTypeScan) {
    const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x67, 0, 0, 1, 0x65, 1};
    EXPECT_TRUE(has_nal_type(idr, 7));
    EXPECT_TRUE(has_nal_type(idr, 5));
    EXPECT_FALSE(has_nal_type(idr, 1));
    EXPECT_FALSE(has_nal_type(std::vector<uint8_t>{0, 0, 0, 1}, 0));  // header past the end
}

TEST(SelfTests, StreamTestOfZeroSecondsFails) {
    auto lines = lines_of([](std::FILE* f) { ASSERT_TRUE(stream_test_report_to(f, 0, 7)); });
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("frames 0 in 0.0s", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "keyframes 0, lagged 0");
    EXPECT_EQ(lines[2], "bytes 0 KB = 0.00 Mbps");
    EXPECT_EQ(lines[3], "first frame after -1 ms");
    EXPECT_EQ(lines[4], "VERDICT: FAIL");
}

}  // namespace
}  // namespace zr
