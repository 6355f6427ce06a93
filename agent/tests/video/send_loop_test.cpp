// The send loop's pure parts: the keyframe schedule as a function of time and rates, the IDR
// scan of access units and the measurement window's length.
#include "video/send_loop.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zr {
namespace {

TEST(KeyframeSchedule, DecisionsOverTime) {
    // S 200,000 bytes at 2 Mbit/s without a carried rate: I = 6 s, raised to the floor.
    KeyframeClock base;
    base.idr_bytes = 200'000;
    base.bitrate = 2'000'000;
    base.fps = 30;
    base.ms_since_floor_timer = 60'000;
    struct Case {
        const char* name;
        KeyframeClock k;
        const char* reason;
    };
    auto with = [&](auto f) {
        KeyframeClock k = base;
        f(k);
        return k;
    };
    const Case cases[] = {
        {"join wins over everything", with([](auto& k) { k.join = true; k.request = true; }), "join"},
        {"request 1 s after an IDR waits for 4000 ms",
         with([](auto& k) { k.request = true; k.ms_since_idr = 1000; }), ""},
        {"request at 3999 ms", with([](auto& k) { k.request = true; k.ms_since_idr = 3999; }), ""},
        {"request at 4000 ms", with([](auto& k) { k.request = true; k.ms_since_idr = 4000; }),
         "requested"},
        // 100 KB on a carried 1 Mbit/s link: 800 ms on the wire; a viewer painting nothing
        // waits twice that.
        {"zero-paint request before twice the IDR time",
         with([](auto& k) {
             k.request = true, k.idr_bytes = 100'000, k.carry_bps = 1'000'000;
             k.zero_paint_streak = 2, k.ms_since_idr = 1599;
         }),
         ""},
        {"zero-paint request after twice the IDR time",
         with([](auto& k) {
             k.request = true, k.idr_bytes = 100'000, k.carry_bps = 1'000'000;
             k.zero_paint_streak = 2, k.ms_since_idr = 1600;
         }),
         "requested"},
        {"zero-paint request without a carried rate passes at once",
         with([](auto& k) { k.request = true, k.zero_paint_streak = 1, k.ms_since_idr = 0; }),
         "requested"},
        {"periodic on the frame and the interval",
         with([](auto& k) { k.frame_no = 450, k.ms_since_idr = 15'000; }), "periodic"},
        {"not between the frames", with([](auto& k) { k.frame_no = 449, k.ms_since_idr = 15'000; }), ""},
        {"not before the interval", with([](auto& k) { k.frame_no = 450, k.ms_since_idr = 14'999; }), ""},
        {"a pending request holds back the periodic one",
         with([](auto& k) { k.request = true, k.frame_no = 450, k.ms_since_idr = 3'000; }), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(keyframe_decision(c.k).reason, c.reason) << c.name;
}

TEST(KeyframeSchedule, IntervalFloorAndBudget) {
    struct Case {
        uint64_t idr, carry, bitrate, since_floor;
        uint32_t fps;
        uint64_t I, N, F, G;
    } cases[] = {
        // Uncarried: S × 800 / 12 / bitrate, at most 30 s, never under the floor.
        {200'000, 0, 2'000'000, 60'000, 30, 15, 450, 15, 4000},
        {2'000'000, 0, 1'000'000, 60'000, 30, 30, 900, 15, 4000},
        // Right after a request the floor is 6 s.
        {200'000, 0, 2'000'000, 2'999, 30, 6, 180, 6, 4000},
        // Carried: at most 300 s; the budget is the IDR's time on the link × 100 / 12.
        {300'000, 1'000'000, 2'000'000, 60'000, 30, 20, 600, 15, 20'000},
        {30'000'000, 100'000, 2'000'000, 60'000, 10, 300, 3000, 15, 20'000'000},
        {10'000, 10'000'000, 2'000'000, 60'000, 30, 15, 450, 15, 4000},
        // Frame rates under 1 still give one frame.
        {0, 0, 0, 60'000, 0, 15, 1, 15, 4000},
    };
    for (const auto& c : cases) {
        KeyframeClock k;
        k.idr_bytes = c.idr, k.carry_bps = c.carry, k.bitrate = c.bitrate, k.fps = c.fps;
        k.ms_since_floor_timer = c.since_floor;
        auto d = keyframe_decision(k);
        EXPECT_EQ(d.interval_s, c.I) << c.idr << " " << c.carry;
        EXPECT_EQ(d.every_frames, c.N) << c.idr << " " << c.carry;
        EXPECT_EQ(d.floor_s, c.F) << c.idr << " " << c.carry;
        EXPECT_EQ(d.budget_ms, c.G) << c.idr << " " << c.carry;
        EXPECT_EQ(keyframe_budget_ms(c.idr, c.carry), c.G);
    }
    EXPECT_EQ(keyframe_budget_ms(UINT64_MAX, 1), UINT64_MAX / 12);  // saturates, never wraps
}

TEST(SendLoop, MeasurementWindowLength) {
    EXPECT_EQ(measurement_window_ms(0), 1000u);
    EXPECT_EQ(measurement_window_ms(300), 1200u);
    EXPECT_EQ(measurement_window_ms(1200), 4800u);
    EXPECT_EQ(measurement_window_ms(5000), 5000u);
    EXPECT_EQ(measurement_window_ms(UINT64_MAX), 5000u);
}

TEST(SendLoop, AccessUnitIsKeyframe) {
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char* name;
        Bytes au;
        bool key;
    } cases[] = {
        {"IDR after a 4-byte start code", {0, 0, 0, 1, 0x65, 0x88, 0x84}, true},
        {"SPS after a 3-byte start code", {0, 0, 1, 0x67, 0x42, 0x00}, true},
        {"non-IDR slice", {0, 0, 0, 1, 0x41, 0x9a, 0x00}, false},
        {"IDR after an access unit delimiter", {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x65, 0x00, 0x00}, true},
        {"shorter than 5 bytes", {0, 0, 1, 0x65}, false},
        {"start code too close to the end", {0xff, 0, 0, 1, 0x65}, false},
        {"no start code", {0x65, 0x65, 0x65, 0x65, 0x65, 0x65}, false},
        {"NAL type from the low five bits only", {0, 0, 1, 0xe5, 0x00, 0x00}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(access_unit_is_keyframe(c.au), c.key) << c.name;
}

}  // namespace
}  // namespace zr
