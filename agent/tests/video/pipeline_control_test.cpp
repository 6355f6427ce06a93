#include "video/pipeline_control.hpp"

#include <gtest/gtest.h>

namespace zr {
namespace {

struct TierCase {
    const char* name;
    uint64_t pixel_cap;
    const char* word;
    uint64_t viewport;
    uint32_t carry;
    uint64_t rtp_viewers;
    uint64_t floor, ceiling;
};

TEST(PickResolutionTier, Table) {
    const TierCase cases[] = {
        {"auto, unlimited, no viewport, no carry", UNLIMITED_PIXELS, "auto", 0, 0, 0, 1, 2},
        {"software cap limits native to 1080p", 2'073'600, "native", 0, 0, 0, 0, 1},
        {"software cap limits high to 1080p", 2'073'600, "high", 0, 0, 0, 1, 1},
        {"forced native floor is 0", UNLIMITED_PIXELS, "native", 0, 0, 0, 0, 3},
        {"forced medium", UNLIMITED_PIXELS, "medium", 0, 0, 0, 1, 1},
        {"carry just below the 1080p keyframe edge", UNLIMITED_PIXELS, "auto", 0, 571'391, 0, 0, 1},
        {"carry at the 1080p keyframe edge", UNLIMITED_PIXELS, "auto", 0, 571'392, 0, 1, 1},
        {"small viewport raised to floor", UNLIMITED_PIXELS, "auto", 800'000, 0, 0, 1, 1},
        {"small viewport with RTP viewers", UNLIMITED_PIXELS, "auto", 800'000, 0, 1, 0, 0},
        {"4K viewport, fast link, RTP", UNLIMITED_PIXELS, "auto", 8'294'400, 50'000'000, 1, 0, 3},
        {"4K viewport, no rate, RTP", UNLIMITED_PIXELS, "auto", 8'294'400, 0, 1, 0, 2},
        {"4K viewport, link fits 1440p only", UNLIMITED_PIXELS, "auto", 8'294'400, 1'500'000, 0, 1,
         2},
    };
    for (const auto& tc : cases) {
        auto c = make_pipeline_control(tc.pixel_cap, false);
        c->set_viewport_pixels(tc.viewport);
        c->rate().carry_bps = tc.carry;
        std::vector<RtpViewerGuard> viewers;
        for (uint64_t i = 0; i < tc.rtp_viewers; ++i)
            viewers.push_back(register_rtp_viewer(c, "viewer-" + std::to_string(i)));
        apply_quality_pick(*c, tc.word);
        pick_resolution_tier(*c);
        EXPECT_EQ(c->rate().tier_floor.load(), tc.floor) << tc.name;
        EXPECT_EQ(c->rate().tier_ceiling.load(), tc.ceiling) << tc.name;
        EXPECT_GE(c->rate().tier.load(), c->rate().tier_floor.load()) << tc.name;
        EXPECT_LE(c->rate().tier.load(), c->rate().tier_ceiling.load()) << tc.name;
        EXPECT_LE(c->rate().target_bitrate.load(), TIERS[tc.ceiling].bitrate_cap) << tc.name;
    }
}

TEST(QualityPick, ChangedWordMovesTierAndRepeatOnlyReselects) {
    auto c = make_pipeline_control(UNLIMITED_PIXELS, false);
    c->set_pixel_budget_override(1234);
    apply_quality_pick(*c, "high");
    EXPECT_EQ(c->rate().tier.load(), 2u);
    EXPECT_EQ(c->rate().target_bitrate.load(), 2'500'000u);  // min(2.5M, 16M/4)
    EXPECT_EQ(c->rate().quality_grace.load(), 3u);
    EXPECT_EQ(c->pixel_budget_override(), 0u);
    apply_quality_pick(*c, "low");
    EXPECT_EQ(c->rate().tier.load(), 0u);
    EXPECT_EQ(c->rate().target_bitrate.load(), 1'500'000u);
    c->rate().quality_grace = 0;
    c->rate().target_bitrate = 1'000'000;
    apply_quality_pick(*c, "low");
    EXPECT_EQ(c->rate().quality_grace.load(), 0u);
    EXPECT_EQ(c->rate().target_bitrate.load(), 1'000'000u);
}

TEST(QualityProfile, DataSaverAndUnknown) {
    auto c = make_pipeline_control(UNLIMITED_PIXELS, false);
    EXPECT_FALSE(set_quality_profile(*c, "ultra", true));
    EXPECT_EQ(c->rate().quality_profile.load(), 0);
    EXPECT_TRUE(set_quality_profile(*c, "data-saver", false));
    EXPECT_EQ(c->rate().tier_ceiling.load(), 0u);
    EXPECT_LE(c->rate().target_bitrate.load(), 1'500'000u);
    EXPECT_EQ(c->rate().frame_rate.load(), 15u);
    EXPECT_FALSE(c->rate().auto_quality.load());
    reset_controller(*c);
    EXPECT_EQ(c->rate().quality_profile.load(), 0);
    EXPECT_EQ(c->rate().target_bitrate.load(), 2'500'000u);
    EXPECT_EQ(c->rate().frame_rate.load(), 30u);
}

TEST(ResetController, KeepsSessionTotalsAndPreConnectRequest) {
    auto c = make_pipeline_control(2'073'600, false);
    c->delivery().bytes_sent.add(500);
    c->delivery().frames_sent.add(3);
    c->rate().bad_windows = 2;
    c->capture().captured_frames = 9;
    c->rate().keyframe_bytes_avg = 777;
    c->request_pre_connect_size(0, 1280, 720);
    reset_controller(*c);
    EXPECT_EQ(c->delivery().bytes_sent.total.load(), 500u);
    EXPECT_EQ(c->delivery().bytes_sent.window.load(), 0u);
    EXPECT_EQ(c->delivery().frames_sent.total.load(), 0u);
    EXPECT_EQ(c->rate().bad_windows.load(), 0u);
    EXPECT_EQ(c->capture().captured_frames.load(), 0u);
    EXPECT_EQ(c->rate().keyframe_bytes_avg.load(), 777u);
    EXPECT_EQ(c->delivery().window_queue_floor.load(), UINT64_MAX);
    EXPECT_EQ(c->size_request().state, SizeRequestState::pre_connect);
    c->request_manual_size(0, 1280, 720);
    reset_controller(*c);
    EXPECT_EQ(c->size_request().state, SizeRequestState::none);
}

TEST(ViewerFeedback, SnapshotFreshnessAndAggregation) {
    auto c = make_pipeline_control(2'073'600, false);
    EXPECT_FALSE(health_snapshot(*c, 10'000).all_remb_fresh);
    auto a = register_rtp_viewer(c, "session-aaaaaaaa-1");
    auto b = register_rtp_viewer(c, "session-aaaaaaaa-2");  // same 8-char prefix: distinct keys
    EXPECT_EQ(c->rtp_viewers(), 2u);
    const ViewerFeedbackMap feedback{
        {"session-aaaaaaaa-1", {10'000 - 3'500, 1, 10'000, 4, 3'000'000, 10}},
        {"session-aaaaaaaa-2", {10'000 - 3'501, 2, 9'000, 5, 1'000'000, 40}},
    };
    auto s = feedback_snapshot(feedback, 10'000);
    EXPECT_TRUE(s.has_remb);
    EXPECT_EQ(s.remb_bps, 3'000'000u);  // the 1 Mbps one is 3501 ms old: stale
    EXPECT_FALSE(s.all_remb_fresh);
    EXPECT_TRUE(s.has_loss);
    EXPECT_EQ(s.loss_q8, 40);
    EXPECT_EQ(s.loss_seq, 5u);

    EXPECT_TRUE(store_viewer_remb(*c, "session-aaaaaaaa-2", 5'000'000));
    EXPECT_FALSE(store_viewer_remb(*c, "nobody", 5'000'000));
    EXPECT_EQ(c->viewer_feedback().at("session-aaaaaaaa-2").remb_seq, 1u);

    auto again = register_rtp_viewer(c, "session-aaaaaaaa-1");  // re-registering resets, no count
    EXPECT_EQ(c->rtp_viewers(), 2u);
    a.release();  // removes the shared key once
    EXPECT_EQ(c->rtp_viewers(), 1u);
    again.release();
    EXPECT_EQ(c->rtp_viewers(), 1u);
    b.release();
    EXPECT_EQ(c->rtp_viewers(), 0u);
}

TEST(ViewerFeedback, RembConversion) {
    EXPECT_FALSE(remb_bps_from_float(0.5f));
    EXPECT_FALSE(remb_bps_from_float(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(*remb_bps_from_float(5'000'000.5f), 5'000'000u);
    EXPECT_EQ(*remb_bps_from_float(1e12f), UINT32_MAX);
}

TEST(Keyframe, EstimateAndAffordability) {
    EXPECT_EQ(keyframe_estimate(2'073'600), 128'563u);
    EXPECT_EQ(keyframe_estimate(921'600), 99'532u);
    EXPECT_EQ(keyframe_estimate(8'294'400), 456'192u);
    EXPECT_TRUE(keyframe_affordable(2'073'600, 571'392));
    EXPECT_FALSE(keyframe_affordable(2'073'600, 571'391));
    EXPECT_TRUE(keyframe_affordable(5, 0));  // below 1000 after k
}

}  // namespace
}  // namespace zr
