#include "video/rate_control.hpp"

#include <gtest/gtest.h>

#include "util/clock.hpp"

namespace zr {
namespace {

// A data-channel window: frames received and sent, bytes handed to the link, queue state.
struct DcWindow {
    uint64_t received = 30, sent = 30, shed = 0, nokey = 0;
    uint64_t bytes_sent = 0, bytes_shed = 0, queue = 0, floor = 0;
};

void feed(PipelineControl& c, const DcWindow& w) {
    c.delivery().frames_offered.add(w.received);
    c.delivery().frames_sent.add(w.sent);
    c.delivery().frames_shed.add(w.shed);
    c.delivery().frames_nokey.add(w.nokey);
    c.delivery().bytes_sent.add(w.bytes_sent);
    c.delivery().bytes_shed = w.bytes_shed;
    c.delivery().queue_bytes = w.queue;
    if (w.floor) c.delivery().window_queue_floor = w.floor;
}

WindowInput input(uint64_t tier) {
    WindowInput in;
    in.seconds = 1.0;
    in.tier = tier;
    in.ms_since_idr = 60'000;
    in.now_ms = 100'000;
    in.encode_avg_ms = 5;
    in.frame_interval_ms = 33;
    return in;
}

std::shared_ptr<PipelineControl> control_at(uint64_t tier, uint64_t floor, uint64_t ceiling) {
    auto c = make_pipeline_control(UNLIMITED_PIXELS, false);
    c->rate().tier = tier;
    c->rate().tier_floor = floor;
    c->rate().tier_ceiling = ceiling;
    return c;
}

TEST(DataChannelController, NoKeyAtTheBitrateFloorDropsATierToHalfItsCap) {
    auto c = control_at(1, 0, 2);
    c->rate().target_bitrate = 150'000;
    WindowController ctl;
    feed(*c, {.received = 30, .sent = 10, .shed = 2, .nokey = 15});
    ctl.close_window(*c, input(1));
    EXPECT_EQ(c->rate().tier.load(), 0u);
    EXPECT_EQ(c->rate().target_bitrate.load(), 3'000'000u);
    EXPECT_EQ(c->rate().frame_rate.load(), 30u);
    EXPECT_EQ(c->rate().starving_nokey.load(), 1u);
}

TEST(DataChannelController, ThreeStarvingWindowsStepDownAndHoldStepUps) {
    auto c = control_at(2, 0, 2);
    c->rate().target_bitrate = 8'000'000;
    WindowController ctl;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c->rate().tier.load(), 2u) << "window " << i;
        feed(*c, {.received = 30, .sent = 12, .shed = 18, .bytes_sent = 300'000});
        ctl.close_window(*c, input(2));
    }
    EXPECT_EQ(c->rate().tier.load(), 1u);
    EXPECT_EQ(c->rate().step_up_hold.load(), 30u);
    EXPECT_EQ(c->rate().bad_windows.load(), 0u);
    EXPECT_EQ(c->rate().starving_shed.load(), 3u);
    EXPECT_LE(c->rate().target_bitrate.load(), TIERS[1].bitrate_cap);
}

TEST(DataChannelController, GraceHoldsTheTier) {
    auto c = control_at(2, 0, 2);
    c->rate().quality_grace = 3;
    WindowController ctl;
    for (int i = 0; i < 3; ++i) {
        feed(*c, {.received = 30, .sent = 12, .shed = 18, .bytes_sent = 300'000});
        ctl.close_window(*c, input(2));
    }
    EXPECT_EQ(c->rate().tier.load(), 2u);
    EXPECT_EQ(c->rate().quality_grace.load(), 0u);
}

TEST(DataChannelController, CleanWindowsProbeUpAndStepUpAfterSix) {
    auto c = control_at(0, 0, 2);
    c->rate().target_bitrate = 2'000'000;
    c->rate().carry_bps = 8'000'000;
    c->delivery().sctp_viewers = 1;
    c->delivery().sctp_senders = 1;
    WindowController ctl;
    int stepped_at = -1;
    for (int i = 1; i <= 8 && stepped_at < 0; ++i) {
        feed(*c, {.bytes_sent = 1'000'000});
        ctl.close_window(*c, input(0));
        if (c->rate().tier.load() == 1) stepped_at = i;
    }
    EXPECT_EQ(stepped_at, 6);
    EXPECT_EQ(c->rate().target_bitrate.load(),
              TIERS[0].bitrate_cap);                    // probed up to the tier's cap
    EXPECT_EQ(c->rate().clean_bps.load(), 8'000'000u);  // the acked rate of a clean window
}

TEST(DataChannelController, RefusingLinkCutsTheCarriedRateAndSetsAMark) {
    auto c = control_at(1, 0, 1);
    c->rate().target_bitrate = 4'000'000;
    c->rate().carry_bps = 4'000'000;
    c->delivery().sctp_viewers = 1;
    WindowController ctl;
    // 4.8 Mbps written, 2 Mbps acked: the queue grows by 350 KB.
    feed(*c, {.bytes_sent = 600'000, .queue = 350'000, .floor = 20'000});
    ctl.close_window(*c, input(1));
    // base 4 Mbps, acked 2 Mbps: cut by 12 % at most.
    EXPECT_EQ(c->rate().carry_bps.load(), 3'520'000u);
    EXPECT_EQ(c->rate().refuse_mark.load(), 4'000'000u);
    EXPECT_EQ(c->rate().target_bitrate.load(), 3'680'000u);  // 8 % under the mark
}

TEST(DataChannelController, DelayHistoryGivesTheBaseDelay) {
    auto c = control_at(1, 0, 1);
    c->rate().carry_bps = 1'000'000;
    WindowController ctl;
    // floor 50 KB drained at the acked 3.2 Mbps: 125 ms.
    feed(*c, {.bytes_sent = 400'000, .floor = 50'000});
    ctl.close_window(*c, input(1));
    EXPECT_EQ(c->rate().base_delay_ms.load(), 125u);
    ASSERT_EQ(c->rate().delay_history.size(), 1u);
    feed(*c, {.bytes_sent = 400'000, .floor = 500'000});
    ctl.close_window(*c, input(1));
    EXPECT_EQ(c->rate().base_delay_ms.load(), 125u);
}

struct RtpWindow {
    uint32_t remb;
    uint8_t loss;
    uint64_t bytes_sent;
};

void rtp_feed(PipelineControl& c, const std::string& key, const RtpWindow& w) {
    store_viewer_remb(c, key, w.remb);
    store_viewer_loss(c, key, w.loss);
    c.delivery().bytes_sent.add(w.bytes_sent);
}

TEST(RtpController, BadLossThreeWindowsStepsDown) {
    auto c = control_at(2, 0, 3);
    c->rate().target_bitrate = 10'000'000;
    auto guard = register_rtp_viewer(c, "viewer-session-1");
    WindowController ctl;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c->rate().tier.load(), 2u);
        rtp_feed(*c, "viewer-session-1", {20'000'000, 40, 1'000'000});
        auto in = input(2);
        in.now_ms = process_clock_ms();
        ctl.close_window(*c, in);
    }
    EXPECT_EQ(c->rate().tier.load(), 1u);
    EXPECT_EQ(c->rate().step_up_hold.load(), 30u);
    EXPECT_EQ(c->rate().clean_bps.load(), 0u);
    EXPECT_LT(c->rate().target_bitrate.load(), 10'000'000u);
}

TEST(RtpController, FifteenGoodWindowsStepUp) {
    auto c = control_at(1, 0, 3);
    c->rate().target_bitrate = 2'500'000;
    auto guard = register_rtp_viewer(c, "viewer-session-1");
    WindowController ctl;
    int stepped_at = -1;
    for (int i = 1; i <= 20 && stepped_at < 0; ++i) {
        rtp_feed(*c, "viewer-session-1", {20'000'000, 0, 1'000'000});
        auto in = input(1);
        in.now_ms = process_clock_ms();
        ctl.close_window(*c, in);
        if (c->rate().tier.load() == 2) stepped_at = i;
    }
    EXPECT_EQ(stepped_at, 15);
    EXPECT_EQ(c->rate().carry_bps.load(), 20'000'000u);
    EXPECT_EQ(c->rate().target_bitrate.load(),
              10'750'000u);  // +750 kbps a window, capped by 1080p until the step
}

TEST(RtpController, StaleFeedbackChangesNothingButTheFrameRate) {
    auto c = control_at(1, 0, 3);
    c->rate().target_bitrate = 2'500'000;
    c->rate().frame_rate = 20;
    auto guard = register_rtp_viewer(c, "viewer-session-1");
    WindowController ctl;
    ctl.close_window(*c, input(1));  // no REMB, no loss report
    EXPECT_EQ(c->rate().tier.load(), 1u);
    EXPECT_EQ(c->rate().target_bitrate.load(), 2'500'000u);
    EXPECT_EQ(c->rate().frame_rate.load(), 30u);
}

}  // namespace
}  // namespace zr
