// The send loop's pure parts: the keyframe schedule as a function of time and rates, the IDR
// scan of access units and the measurement window's length.
#include "video/send_loop.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "forwarder_fixture.hpp"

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
        {"join wins over everything", with([](auto& k) {
             k.join = true;
             k.request = true;
         }),
         "join"},
        {"request 1 s after an IDR waits for 4000 ms", with([](auto& k) {
             k.request = true;
             k.ms_since_idr = 1000;
         }),
         ""},
        {"request at 3999 ms", with([](auto& k) {
             k.request = true;
             k.ms_since_idr = 3999;
         }),
         ""},
        {"request at 4000 ms", with([](auto& k) {
             k.request = true;
             k.ms_since_idr = 4000;
         }),
         "requested"},
        // 100 KB on a carried 1 Mbit/s link: 800 ms on the wire; a viewer painting nothing
        // waits twice that.
        {"zero-paint request before twice the IDR time", with([](auto& k) {
             k.request = true, k.idr_bytes = 100'000, k.carry_bps = 1'000'000;
             k.zero_paint_streak = 2, k.ms_since_idr = 1599;
         }),
         ""},
        {"zero-paint request after twice the IDR time", with([](auto& k) {
             k.request = true, k.idr_bytes = 100'000, k.carry_bps = 1'000'000;
             k.zero_paint_streak = 2, k.ms_since_idr = 1600;
         }),
         "requested"},
        {"zero-paint request without a carried rate passes at once",
         with([](auto& k) { k.request = true, k.zero_paint_streak = 1, k.ms_since_idr = 0; }),
         "requested"},
        {"periodic on the frame and the interval",
         with([](auto& k) { k.frame_no = 450, k.ms_since_idr = 15'000; }), "periodic"},
        {"not between the frames", with([](auto& k) { k.frame_no = 449, k.ms_since_idr = 15'000; }),
         ""},
        {"not before the interval",
         with([](auto& k) { k.frame_no = 450, k.ms_since_idr = 14'999; }), ""},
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
        {"IDR after an access unit delimiter",
         {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x65, 0x00, 0x00},
         true},
        {"shorter than 5 bytes", {0, 0, 1, 0x65}, false},
        {"start code too close to the end", {0xff, 0, 0, 1, 0x65}, false},
        {"no start code", {0x65, 0x65, 0x65, 0x65, 0x65, 0x65}, false},
        {"NAL type from the low five bits only", {0, 0, 1, 0xe5, 0x00, 0x00}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(access_unit_is_keyframe(c.au), c.key) << c.name;
}

// ---- The loop's dealings with the display, the capture and the encoder, through stand-ins.

namespace loop {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A display of a given size whose resolution changes succeed or fail as told; records each change.
struct FakeDisplay {
    std::mutex mu;
    std::optional<DisplaySize> size = DisplaySize{2560, 1440};
    bool changes_work = true;
    std::vector<DisplaySize> changes;

    SendLoopHooks hooks() {
        SendLoopHooks h = machine_hooks();
        h.display_size = [this](uint64_t monitor) -> std::optional<DisplaySize> {
            std::lock_guard lk(mu);
            return monitor == 0 ? size : std::nullopt;
        };
        h.set_resolution = [this](uint64_t, uint32_t w, uint32_t hh) {
            std::lock_guard lk(mu);
            changes.push_back({w, hh});
            if (changes_work) size = DisplaySize{w, hh};
            return changes_work;
        };
        return h;
    }
};

void request(PipelineControl& c, SizeRequestState st, uint32_t w, uint32_t h,
             uint64_t monitor = 0) {
    if (st == SizeRequestState::pre_connect) c.request_pre_connect_size(monitor, w, h);
    if (st == SizeRequestState::manual) c.request_manual_size(monitor, w, h);
}

TEST(SendLoopSizing, BudgetIsTheSmallestOfTierEncoderAndOverride) {
    struct Case {
        const char* name;
        uint64_t cap, tier, viewport, override_px, budget;
    } cases[] = {
        {"the tier", 2'073'600, 1, 0, 0, 2'073'600},
        {"native without an encoder limit", UNLIMITED_PIXELS, 3, 0, 0, UNLIMITED_PIXELS},
        {"native under the encoder's limit", 2'073'600, 3, 0, 0, 2'073'600},
        {"an override cannot pass the tier", UNLIMITED_PIXELS, 1, 0, 10'000'000, 2'073'600},
        {"an override cannot pass the encoder", 2'073'600, 3, 0, 14'745'600, 2'073'600},
        {"a smaller override", 2'073'600, 1, 0, 1'000'000, 1'000'000},
        {"a small viewport counts as 921,600", 2'073'600, 1, 500'000, 0, 921'600},
        {"the viewport bounds the override", 2'073'600, 1, 500'000, 2'000'000, 921'600},
    };
    for (const auto& k : cases) {
        auto c = make_pipeline_control(k.cap, false);
        c->set_viewport_pixels(k.viewport);
        c->set_pixel_budget_override(k.override_px);
        EXPECT_EQ(capture_pixel_budget(*c, k.tier), k.budget) << k.name;
    }
}

TEST(SendLoopSizing, HostMatchingAndSizeRequests) {
    const std::optional<DisplaySize> none;
    struct Case {
        const char* name;
        bool host_match;
        uint64_t tier;
        SizeRequestState request;
        uint64_t request_monitor;
        std::optional<DisplaySize> restore_before;
        bool changes_work;
        std::vector<DisplaySize> changes;
        std::optional<DisplaySize> restore_after, baseline;
        uint64_t override_px;
        bool host_match_after;
        bool request_taken;
    } cases[] = {
        {"host-match at the display's own size changes nothing",
         true,
         3,
         SizeRequestState::none,
         0,
         none,
         true,
         {},
         none,
         none,
         0,
         true,
         false},
        {"host-match goes back to the size to restore",
         true,
         3,
         SizeRequestState::none,
         0,
         DisplaySize{1920, 1080},
         true,
         {{1920, 1080}},
         DisplaySize{1920, 1080},
         none,
         0,
         true,
         false},
        {"host-match with a finite budget leaves the display",
         true,
         1,
         SizeRequestState::pre_connect,
         1,
         none,
         true,
         {},
         none,
         none,
         0,
         true,
         false},
        {"pre-connect with host-match: matched, then taken as the baseline",
         true,
         3,
         SizeRequestState::pre_connect,
         0,
         none,
         true,
         {{1280, 720}, {1280, 720}},
         DisplaySize{2560, 1440},
         DisplaySize{1280, 720},
         0,
         true,
         true},
        {"pre-connect without host-match sizes the stream",
         false,
         1,
         SizeRequestState::pre_connect,
         0,
         none,
         true,
         {{1280, 720}},
         DisplaySize{2560, 1440},
         DisplaySize{1280, 720},
         921'600,
         false,
         true},
        {"a failed change leaves nothing to restore",
         false,
         1,
         SizeRequestState::pre_connect,
         0,
         none,
         false,
         {{1280, 720}},
         none,
         DisplaySize{1280, 720},
         921'600,
         false,
         true},
        {"manual turns host-matching off",
         true,
         1,
         SizeRequestState::manual,
         0,
         none,
         true,
         {{1280, 720}},
         DisplaySize{2560, 1440},
         none,
         921'600,
         false,
         true},
        {"another monitor's request is left alone",
         false,
         1,
         SizeRequestState::manual,
         1,
         none,
         true,
         {},
         none,
         none,
         0,
         false,
         false},
    };
    for (const auto& k : cases) {
        FakeDisplay d;
        d.changes_work = k.changes_work;
        auto c = make_pipeline_control(UNLIMITED_PIXELS, k.host_match);
        if (k.restore_before) c->keep_restore_size(*k.restore_before);
        request(*c, k.request, 1280, 720, k.request_monitor);
        const uint64_t before = capture_pixel_budget(*c, k.tier);
        // The request sizes the next session, not this one.
        EXPECT_EQ(size_display(*c, 0, k.tier, d.hooks()), before) << k.name;
        EXPECT_EQ(d.changes, k.changes) << k.name;
        EXPECT_EQ(c->restore_size(), k.restore_after) << k.name;
        EXPECT_EQ(c->preconnect_baseline(), k.baseline) << k.name;
        EXPECT_EQ(c->pixel_budget_override(), k.override_px) << k.name;
        EXPECT_EQ(c->host_match(), k.host_match_after) << k.name;
        EXPECT_EQ(c->size_request().state == SizeRequestState::none,
                  k.request_taken || k.request == SizeRequestState::none)
            << k.name;
        if (k.request == SizeRequestState::manual && k.request_taken) {
            EXPECT_FALSE(c->applied_size()) << k.name;
        }
    }
}

TEST(SendLoopIdle, ResetIsAcknowledgedAndTheSessionSettingsForgotten) {
    FakeDisplay d;
    auto h = d.hooks();
    auto c = make_pipeline_control(2'073'600, false);
    c->keep_restore_size(DisplaySize{1920, 1080});
    c->set_applied_size(AppliedSize{0, 1280, 720});
    c->set_preconnect_baseline(DisplaySize{1280, 720});
    c->set_pixel_budget_override(921'600);
    for (int i = 0; i < 3; ++i) c->ask_reset();
    IdleState s;
    const auto t0 = Clock::now();
    // A reset is handled even while viewers watch: the pass does not hand over to a session.
    EXPECT_FALSE(idle_pass(*c, 0, true, s, h, t0));
    EXPECT_EQ(c->reset_acknowledged(), 3u);
    EXPECT_EQ(d.changes, (std::vector<DisplaySize>{{1920, 1080}}));
    EXPECT_FALSE(c->restore_size());
    EXPECT_FALSE(c->applied_size());
    EXPECT_FALSE(c->preconnect_baseline());
    EXPECT_EQ(c->pixel_budget_override(), 0u);
    EXPECT_TRUE(idle_pass(*c, 0, true, s, h, t0));
    // The acknowledgement never goes down.
    c->acknowledge_reset(5);
    EXPECT_EQ(c->ask_reset(), 4u);
    EXPECT_FALSE(idle_pass(*c, 0, false, s, h, t0));
    EXPECT_EQ(c->reset_acknowledged(), 5u);
}

TEST(SendLoopIdle, FailedRestoresBackOffAndAGoneDisplayDropsTheSize) {
    FakeDisplay d;
    d.changes_work = false;
    auto h = d.hooks();
    auto c = make_pipeline_control(2'073'600, false);
    c->keep_restore_size(DisplaySize{1920, 1080});
    IdleState s;
    const auto t0 = Clock::now();
    std::vector<int64_t> tried_at;  // seconds after t0
    for (int64_t sec = 0; sec <= 200; ++sec) {
        const size_t n = d.changes.size();
        idle_pass(*c, 0, false, s, h, t0 + std::chrono::seconds(sec));
        if (d.changes.size() != n) tried_at.push_back(sec);
        EXPECT_EQ(c->restore_size(), (DisplaySize{1920, 1080})) << sec;
    }
    // 1 s, doubling, at most a minute apart.
    EXPECT_EQ(tried_at, (std::vector<int64_t>{0, 1, 3, 7, 15, 31, 63, 123, 183}));
    d.size.reset();
    idle_pass(*c, 0, false, s, h, t0 + 300s);
    EXPECT_FALSE(c->restore_size());
}

// Runs the real loop of a bare pipeline on its own thread; it ends when the test does.
struct LoopRun {
    std::shared_ptr<VideoPipeline> pipe;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread th;
    std::atomic<bool> ended{false};

    LoopRun(std::shared_ptr<VideoPipeline> p, SendLoopHooks h) : pipe(std::move(p)) {
        h.stop = stop;
        th = std::thread([this, h = std::move(h)] {
            video_send_loop(pipe, h);
            ended = true;
        });
    }
    ~LoopRun() {
        stop->store(true);
        if (th.joinable()) th.join();
    }
};

std::shared_ptr<VideoPipeline> loop_pipeline() {
    auto p = testing_fx::bare_pipeline();
    // One tier, so no tier pick starts a new session under the test.
    p->control->rate().tier_floor = 1;
    p->control->rate().tier_ceiling = 1;
    return p;
}

// A capture that reports its size and ends at once, as one that lost its source does.
struct EndingCapture {
    std::mutex mu;
    std::vector<Clock::time_point> launches;
    void install(SendLoopHooks& h) {
        h.start_capture = [this](CaptureArgs a) {
            {
                std::lock_guard lk(mu);
                launches.push_back(Clock::now());
            }
            a.sizes->send(160, 96);
            a.finished->store(true);
        };
    }
    size_t count() {
        std::lock_guard lk(mu);
        return launches.size();
    }
};

Received<EncodedFramePtr> next_item(FrameReceiver& rx, std::chrono::milliseconds within) {
    auto r = rx.recv_for(within);
    return r ? *r : Received<EncodedFramePtr>{RecvStatus::lagged, std::nullopt, 0};
}

TEST(SendLoopRun, AnEncoderThatNeverOpensClosesTheBroadcastAfterBackingOff) {
    FakeDisplay d;
    EndingCapture cap;
    auto h = d.hooks();
    cap.install(h);
    std::mutex mu;
    std::vector<std::chrono::milliseconds> waits;
    int opens = 0;
    h.open_encoder = [&](uint64_t, uint64_t, uint32_t, uint32_t) -> Result<VideoEncoder> {
        std::lock_guard lk(mu);
        ++opens;
        return fail("no encoder here");
    };
    h.sleep = [&](std::chrono::milliseconds w) {
        std::lock_guard lk(mu);
        waits.push_back(w);
    };
    auto pipe = loop_pipeline();
    LoopRun run(pipe, h);
    auto rx = pipe->frames->subscribe();
    // The viewer is told the video ended instead of waiting for ever.
    auto deadline = Clock::now() + 30s;
    RecvStatus last = RecvStatus::lagged;
    while (last != RecvStatus::closed && Clock::now() < deadline)
        last = next_item(rx, 100ms).status;
    ASSERT_EQ(last, RecvStatus::closed);
    run.th.join();
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(opens, 5);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 8000ms}));
}

TEST(SendLoopRun, AnEndedCaptureIsRestartedWithBackOffWhileTheTestPatternStreams) {
    FakeDisplay d;
    EndingCapture cap;
    auto h = d.hooks();
    cap.install(h);
    auto pipe = loop_pipeline();
    LoopRun run(pipe, h);
    // Declared after the run: dropping it first lets the loop's session end.
    auto rx = pipe->frames->subscribe();
    size_t frames = 0;
    auto deadline = Clock::now() + 30s;
    while ((pipe->control->capture().capture_restarts.load() < 2 || frames == 0) &&
           Clock::now() < deadline) {
        auto r = next_item(rx, 100ms);
        ASSERT_NE(r.status, RecvStatus::closed);
        if (r.status == RecvStatus::value) ++frames;
    }
    EXPECT_GE(pipe->control->capture().capture_restarts.load(), 2u);
    EXPECT_GT(frames, 0u);  // the test pattern, since the capture never gave a frame
    std::lock_guard lk(cap.mu);
    ASSERT_GE(cap.launches.size(), 3u);
    // Waits of at least 1 s, then 2 s: never a tight loop.
    EXPECT_GE(cap.launches[1] - cap.launches[0], 1000ms);
    EXPECT_GE(cap.launches[2] - cap.launches[1], 2000ms);
}

}  // namespace loop

}  // namespace
}  // namespace zr
