#include "video/capture.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_capture.hpp"
#include "platform/fake/fake_displays.hpp"
#include "video/display_registry.hpp"

namespace zr {
namespace {

using namespace std::chrono_literals;
using platform::CaptureTarget;
using platform::FakeScreenCapture;

TEST(FrameSlot, CountsOnlyFramesReplacedBeforeTheyWereEncoded) {
    auto c = make_pipeline_control(2'073'600, false);
    FrameSlot slot;
    publish_captured_frame(slot, *c, CapturedFrame{{1}, {}, {}, 2, 2, 0});
    publish_captured_frame(slot, *c, CapturedFrame{{2}, {}, {}, 2, 2, 0});
    EXPECT_EQ(c->capture().captured_frames.load(), 2u);
    EXPECT_EQ(c->capture().dropped_frames.load(), 1u);
    EXPECT_EQ(slot.frame->y[0], 2);
    slot.encoded = true;  // the video thread took it
    publish_captured_frame(slot, *c, CapturedFrame{{3}, {}, {}, 2, 2, 0});
    EXPECT_EQ(c->capture().dropped_frames.load(), 1u);
}

std::vector<uint8_t> solid_bgra(size_t w, size_t h, uint8_t b, uint8_t g, uint8_t r) {
    std::vector<uint8_t> px(w * h * 4, 255);
    for (size_t i = 0; i < w * h; ++i) px[4 * i] = b, px[4 * i + 1] = g, px[4 * i + 2] = r;
    return px;
}

// Frames are converted into the buffers the slot gave back. Samples a short picture does not
// cover keep the values of the frame published just before (not those of the older frame whose
// buffers are reused), or 0 after a size change.
TEST(FrameSlot, ConvertedFramesReuseBuffersAndKeepUncoveredSamples) {
    auto c = make_pipeline_control(2'073'600, false);
    FrameSlot slot;
    FrameConverter conv;
    conv.set_size(4, 4);
    auto publish = [&](const std::vector<uint8_t>& px, size_t w, size_t h, uint64_t ms) {
        BgraSource src{px.data(), px.size(), source_stride(w, h, px.size()), w, h};
        conv.spare = publish_captured_frame(slot, *c, convert_captured(conv, slot, src, true, ms));
    };
    publish(solid_bgra(4, 4, 255, 255, 255), 4, 4, 1);
    EXPECT_FALSE(conv.spare);
    publish(solid_bgra(4, 4, 255, 0, 0), 4, 4, 2);  // blue: luma 41
    ASSERT_TRUE(conv.spare);                        // the white frame's buffers
    const uint8_t* kept = conv.spare->y.data();
    auto red_top = solid_bgra(4, 4, 0, 0, 255);  // luma 82
    red_top.resize(4 * 4 * 2);                   // the first two rows only
    publish(red_top, 4, 4, 3);
    EXPECT_EQ(slot.frame->y.data(), kept);
    EXPECT_EQ(slot.frame->capture_ms, 3u);
    EXPECT_EQ(slot.frame->y, (std::vector<uint8_t>{82, 82, 82, 82, 82, 82, 82, 82, 41, 41, 41, 41,
                                                   41, 41, 41, 41}));
    EXPECT_EQ(slot.frame->v, (std::vector<uint8_t>{240, 240, 128, 128}));

    conv.set_size(2, 2);
    auto red_row = solid_bgra(2, 1, 0, 0, 255);  // one row of a 2x2 picture
    publish(red_row, 2, 2, 4);
    EXPECT_EQ(slot.frame->width, 2u);
    EXPECT_EQ(slot.frame->y, (std::vector<uint8_t>{82, 82, 0, 0}));
    EXPECT_EQ(slot.frame->u, (std::vector<uint8_t>{bt601_u(127, 0, 0)}));
}

struct CaptureRun {
    std::shared_ptr<FakeScreenCapture> lib = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<platform::FakeDisplays> displays = std::make_shared<platform::FakeDisplays>();
    std::vector<uint64_t> handles;  // the display registry's monitors, in list order
    CaptureArgs args;

    CaptureRun() {
        args.sizes = std::make_shared<SizeReports>();
        args.control = make_pipeline_control(2'073'600, false);
        args.tier_name = "1080p";
        args.stop = std::make_shared<std::atomic<bool>>(false);
        args.slot = std::make_shared<FrameSlot>();
        args.finished = std::make_shared<std::atomic<bool>>(false);
        args.pixel_budget = 2'073'600;
        platform::set_screen_capture_for_tests(lib);
    }
    ~CaptureRun() {
        args.stop->store(true);
        if (thread.joinable()) thread.join();
        platform::set_screen_capture_for_tests(nullptr);
        reset_display_registry_for_tests();
        platform::set_display_platform(nullptr);
    }
    void start(uint64_t index) {
        args.display_index = index;
        std::vector<platform::FakeDisplays::Entry> entries;
        for (auto h : handles)
            entries.push_back({{h, "m" + std::to_string(h), platform::MonitorRect{0, 0, 64, 36}},
                               "path-" + std::to_string(h)});
        displays->set(std::move(entries));
        platform::set_display_platform(displays);
        reset_display_registry_for_tests();
        record_monitor_baseline();
        thread = std::thread(capture_thread, args);
    }
    bool wait_finished(std::chrono::milliseconds within = 3s) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (!args.finished->load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return args.finished->load();
    }
    std::thread thread;
};

TEST(CaptureThread, StartFailuresFallBackToTheTestPatternSize) {
    struct Case {
        const char* name;
        std::vector<uint64_t> handles;
        std::vector<uint64_t> target_handles;
        uint64_t index;
        bool supported;
        bool build_fails;
    } cases[] = {
        {"empty list, display 1", {}, {7}, 1, true, false},
        {"index past the list", {7}, {7}, 1, true, false},
        {"display gone since the list was read", {7, 8}, {7}, 1, true, false},
        {"capture unsupported", {}, {7}, 0, false, false},
        {"capturer build error", {}, {7}, 0, true, true},
    };
    for (const auto& tc : cases) {
        CaptureRun run;
        run.handles = tc.handles;
        for (auto h : tc.target_handles)
            run.lib->targets.push_back(CaptureTarget{h, "m", h, 0, 0, 64, 32});
        run.lib->is_supported = tc.supported;
        if (tc.build_fails) run.lib->build_error = "no device";
        run.start(tc.index);
        auto size = run.args.sizes->recv_for(3s);
        ASSERT_TRUE(size) << tc.name;
        EXPECT_EQ(*size, (std::pair<size_t, size_t>{1280, 720})) << tc.name;
        ASSERT_TRUE(run.wait_finished()) << tc.name;
        EXPECT_TRUE(run.args.control->capture().locked.load()) << tc.name;
        EXPECT_FALSE(run.args.control->capture().capturing.load()) << tc.name;
        EXPECT_EQ(live_capturers(), 0u) << tc.name;
    }
}

std::vector<uint8_t> white(size_t w, size_t h) {
    return std::vector<uint8_t>(w * h * 4, 255);
}

TEST(CaptureThread, ConvertsShrinksAndStopsOnTheFlag) {
    CaptureRun run;
    run.lib->targets.push_back(CaptureTarget{0, "m", 5, 0, 0, 64, 36});
    run.args.pixel_budget = 32 * 18;
    run.lib->script->frames.push_back({64, 36, white(64, 36)});
    run.lib->script->replaced = 3;
    run.start(0);  // empty display list: the first target
    auto size = run.args.sizes->recv_for(3s);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (std::pair<size_t, size_t>{32, 18}));
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (run.args.control->capture().captured_frames.load() == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    {
        std::lock_guard lk(run.args.slot->mu);
        ASSERT_TRUE(run.args.slot->frame);
        EXPECT_EQ(run.args.slot->frame->width, 32u);
        EXPECT_EQ(run.args.slot->frame->y[0], 235);
        EXPECT_EQ(run.args.slot->frame->u[0], 128);
    }
    EXPECT_TRUE(run.args.control->capture().capturing.load());
    EXPECT_FALSE(run.args.control->capture().locked.load());
    EXPECT_EQ(live_capturers(), 1u);
    auto t0 = std::chrono::steady_clock::now();
    run.args.stop->store(true);
    ASSERT_TRUE(run.wait_finished());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(live_capturers(), 0u);
    EXPECT_FALSE(run.args.control->capture().capturing.load());
    EXPECT_FALSE(run.args.control->capture().locked.load());  // a normal end takes no fallback
    EXPECT_EQ(run.args.control->capture().callback_dropped_frames.load(), 3u);
    EXPECT_EQ(run.lib->script->stopped, 1);
    EXPECT_TRUE(last_capture_stop().has_value());
}

// The registry sees a running capture: a monitor change while it runs keeps the list (and so
// the index this capture was started with) until the capture has stopped.
TEST(CaptureThread, HoldsTheDisplayListWhileItRuns) {
    CaptureRun run;
    run.handles = {5};
    run.lib->targets.push_back(CaptureTarget{0, "m", 5, 0, 0, 64, 36});
    run.lib->script->frames.push_back({64, 36, white(64, 36)});
    run.start(0);
    ASSERT_TRUE(run.args.sizes->recv_for(3s));
    EXPECT_EQ(live_capturers(), 1u);
    run.displays->set({{{5, "m5", platform::MonitorRect{0, 0, 64, 36}}, "path-5"},
                       {{6, "m6", platform::MonitorRect{64, 0, 64, 36}}, "path-6"}});
    rescan_displays();
    EXPECT_EQ(list_displays().size(), 1u);
    run.args.stop->store(true);
    ASSERT_TRUE(run.wait_finished());
    EXPECT_EQ(live_capturers(), 0u);
    rescan_displays();
    EXPECT_EQ(list_displays().size(), 1u);  // a capture stopped a moment ago
}

TEST(CaptureThread, SourceDisconnectingMidRunFallsBack) {
    CaptureRun run;
    run.lib->targets.push_back(CaptureTarget{0, "m", 5, 0, 0, 16, 8});
    run.lib->script->frames.push_back({16, 8, white(16, 8)});
    run.lib->script->fail_when_empty = true;
    run.start(0);
    ASSERT_TRUE(run.wait_finished());
    auto first = run.args.sizes->recv_for(1s);
    auto second = run.args.sizes->recv_for(1s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::pair<size_t, size_t>{16, 8}));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (std::pair<size_t, size_t>{1280, 720}));
    EXPECT_TRUE(run.args.control->capture().locked.load());
    EXPECT_EQ(run.args.control->capture().captured_frames.load(), 1u);
}

}  // namespace
}  // namespace zr
