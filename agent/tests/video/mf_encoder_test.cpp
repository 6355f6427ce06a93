#include "video/mf_encoder.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_hw_encoder.hpp"
#include "video/encoder.hpp"

namespace zr {
namespace {

using namespace platform;

struct MfFixture : ::testing::Test {
    std::shared_ptr<FakeHwEncoderPlatform> plat = std::make_shared<FakeHwEncoderPlatform>();
    std::shared_ptr<FakeTransformLog> log = std::make_shared<FakeTransformLog>();
    FakeTransform* t = nullptr;

    void SetUp() override { set_hw_encoder_for_tests(plat); }
    void TearDown() override { set_hw_encoder_for_tests(nullptr); }

    FakeTransform& add_transform() {
        auto ft = std::make_unique<FakeTransform>(log);
        t = ft.get();
        plat->transforms.push_back(std::move(ft));
        return *t;
    }
    Result<std::vector<uint8_t>> encode(MfEncoder& e) {
        std::vector<uint8_t> y(size_t(e.width) * e.height, 16),
            uv(size_t(e.width / 2) * (e.height / 2), 128);
        return mf_encode_frame(e, y, uv, uv);
    }
    static HwOutput sample(std::vector<uint8_t> b) {
        return {HwOutputStatus::sample, std::move(b)};
    }
};

TEST_F(MfFixture, OpensAtEvenSizeWithFlooredBitrateAndClosesTheStream) {
    add_transform();
    auto e = mf_open_encoder(1921, 1081, 50'000, 0);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->width, 1920u);
    EXPECT_EQ(e->height, 1080u);
    EXPECT_EQ(e->name, "Fake H.264 Encoder MFT");
    ASSERT_EQ(log->output_types.size(), 1u);
    EXPECT_EQ(log->output_types[0].avg_bitrate, 100'000u);
    EXPECT_EQ(log->output_types[0].fps, 1u);
    EXPECT_EQ(log->messages, (std::vector{HwMessage::flush, HwMessage::begin_streaming,
                                          HwMessage::start_of_stream}));
    log->codec_values.clear();
    EXPECT_TRUE(mf_set_bitrate(*e, 50'000, 24));
    ASSERT_EQ(log->codec_values.size(), 1u);
    EXPECT_EQ(log->codec_values[0].second, 100'000u);
    EXPECT_EQ(e->fps, 24u);
    log->messages.clear();
    e->close();
    EXPECT_EQ(log->messages,
              (std::vector{HwMessage::flush, HwMessage::end_of_stream, HwMessage::end_streaming}));
}

TEST_F(MfFixture, OpenErrors) {
    auto bad = mf_open_encoder(1, 720, 4'000'000, 30);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "bad size 1x720");
    auto none = mf_open_encoder(1280, 720, 4'000'000, 30);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no hardware H.264 encoder registered");
}

TEST_F(MfFixture, SyncTransformCollectsOutputAndTimesSamples) {
    auto& ft = add_transform();
    auto e = mf_open_encoder(64, 32, 1'000'000, 30);
    ASSERT_TRUE(e);
    ft.outputs.push_back(sample({0, 0, 0, 1, 0x65}));
    ft.outputs.push_back(sample({0xaa}));
    auto out = encode(*e);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0xaa}));
    EXPECT_EQ(e->produced, 2u);
    ASSERT_TRUE(encode(*e));
    ASSERT_EQ(log->inputs.size(), 2u);
    EXPECT_EQ(log->inputs[0].bytes, 64u * 32 * 3 / 2);
    EXPECT_EQ(log->inputs[0].time, 0u);
    EXPECT_EQ(log->inputs[0].duration, 333'333u);
    EXPECT_EQ(log->inputs[1].time, 333'333u);
}

TEST_F(MfFixture, StreamChangesUpToFourPerFrame) {
    auto& ft = add_transform();
    auto e = mf_open_encoder(64, 32, 1'000'000, 30);
    ASSERT_TRUE(e);
    for (int i = 0; i < 4; ++i) ft.outputs.push_back(HwOutput{HwOutputStatus::stream_change, {}});
    ft.outputs.push_back(sample({1, 2, 3}));
    auto ok = encode(*e);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(log->renegotiations, 4);
    for (int i = 0; i < 5; ++i) ft.outputs.push_back(HwOutput{HwOutputStatus::stream_change, {}});
    auto bad = encode(*e);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "Fake H.264 Encoder MFT: renegotiated its output type 5 times on one frame");
}

TEST_F(MfFixture, EmptyOutputsFailFromTheSixtiethUntilBytesCome) {
    auto& ft = add_transform();
    auto e = mf_open_encoder(64, 32, 1'000'000, 30);
    ASSERT_TRUE(e);
    for (int i = 0; i < 59; ++i) {
        auto r = encode(*e);
        ASSERT_TRUE(r) << i;
        EXPECT_TRUE(r->empty());
    }
    auto r = encode(*e);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().text(),
        "Fake H.264 Encoder MFT: 60 consecutive frames produced no bitstream (60 fed, 0 out)");
    EXPECT_FALSE(encode(*e));  // the streak is not reset by the error
    ft.outputs.push_back(sample({9}));
    ASSERT_TRUE(encode(*e));
    EXPECT_EQ(e->empty_streak, 0u);
}

TEST_F(MfFixture, AsyncTransformFeedsOnRequestAndReturnsEarlyBeforeFirstOutput) {
    auto& ft = add_transform();
    ft.async_value = 1;
    auto e = mf_open_encoder(64, 32, 1'000'000, 30);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->async);
    // Never delivered yet: the call returns once the sample is fed.
    ft.events.push_back({HwEventKind::need_input, std::nullopt});
    auto first = encode(*e);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(e->fed, 1u);
    // Output arrives for that sample with the next request.
    ft.events.push_back({HwEventKind::have_output, std::nullopt});
    ft.outputs.push_back(sample({0, 0, 1, 0x65}));
    ft.events.push_back({HwEventKind::need_input, std::nullopt});
    auto second = encode(*e);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (std::vector<uint8_t>{0, 0, 1, 0x65}));
    // Once output has flowed, a fed sample waits for its output up to the deadline.
    ft.events.push_back({HwEventKind::need_input, std::nullopt});
    ft.events.push_back({HwEventKind::have_output, std::nullopt});
    ft.outputs.push_back(sample({7}));
    auto third = encode(*e);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, (std::vector<uint8_t>{7}));
    EXPECT_EQ(e->fed, 3u);
}

TEST_F(MfFixture, AsyncTransformThatNeverAsksForInputFails) {
    auto& ft = add_transform();
    ft.async_value = 1;
    auto e = mf_open_encoder(64, 32, 1'000'000, 30);
    ASSERT_TRUE(e);
    auto r = encode(*e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Fake H.264 Encoder MFT: MFT did not ask for input within 60ms");
    ft.events.push_back({HwEventKind::other, std::string("device lost")});
    auto f = encode(*e);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "device lost");
}

TEST_F(MfFixture, WithoutCodecSettingsTheBitrateIsFixedAndKeyframesRefused) {
    auto& ft = add_transform();
    ft.has_codec_api = false;
    auto e = mf_open_encoder(64, 32, 1'000'000, 30);
    ASSERT_TRUE(e);
    EXPECT_TRUE(log->codec_values.empty());
    EXPECT_FALSE(mf_force_keyframe(*e));
    EXPECT_FALSE(mf_set_bitrate(*e, 2'000'000, 30));
}

// The encoder choice asks the platform once per process: the fake's only transform is used up
// by the first probe, and the answer stays. (Each test runs in a process of its own.)
TEST_F(MfFixture, AvailabilityIsProbedOncePerProcess) {
    add_transform();
    EXPECT_TRUE(hardware_encoder_available());
    EXPECT_TRUE(plat->transforms.empty());
    EXPECT_TRUE(hardware_encoder_available());
    EXPECT_FALSE(probe_hardware_encoder());  // a probe of its own would find nothing now
}

}  // namespace
}  // namespace zr
