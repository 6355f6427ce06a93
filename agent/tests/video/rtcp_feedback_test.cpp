#include "video/rtcp_feedback.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>

#include "forwarder_fixture.hpp"
#include "video/rtp_forwarder.hpp"

namespace zr {
namespace {

struct FeedbackRig {
    std::shared_ptr<PipelineControl> ctl = make_pipeline_control(2'073'600, false);
    KeyframeRequests key;
    RtpViewerGuard a = register_rtp_viewer(ctl, "viewer-a");
    RtpViewerGuard b = register_rtp_viewer(ctl, "viewer-b");
    FeedbackOutcome apply(const RtcpFeedback& p, const std::string& k = "viewer-a") {
        return apply_rtcp_feedback(p, *ctl, k, key);
    }
    ViewerFeedback entry(const std::string& k) { return ctl->viewer_feedback().at(k); }
};

TEST(RtcpFeedback, KeyframeRequestsAndReports) {
    FeedbackRig r;
    EXPECT_EQ(r.apply(RtcpKeyframeRequest{}).kind, FeedbackKind::keyframe_requested);
    EXPECT_TRUE(r.key.requested());
    EXPECT_EQ(r.apply(RtcpLossReport{{3, 40, 7}}),
              (FeedbackOutcome{FeedbackKind::receiver_report, 0, 40}));
    EXPECT_EQ(r.entry("viewer-a").loss_q8, 40);
    EXPECT_NE(r.entry("viewer-a").loss_at_ms, 0u);
    EXPECT_EQ(r.apply(RtcpLossReport{}).kind, FeedbackKind::ignored);
    EXPECT_EQ(r.apply(std::monostate{}).kind, FeedbackKind::ignored);
}

TEST(RtcpFeedback, RembFiguresAndTheirSequence) {
    FeedbackRig r;
    struct {
        float in;
        FeedbackOutcome out;
    } cases[] = {
        {0.5f, {}},
        {0.0f, {}},
        {NAN, {}},
        {INFINITY, {}},
        {1.0f, {FeedbackKind::remb, 1}},
        {5'000'000.5f, {FeedbackKind::remb, 5'000'000}},
        {1e10f, {FeedbackKind::remb, UINT32_MAX}},
    };
    for (auto& c : cases) EXPECT_EQ(r.apply(RtcpRembFigure{c.in}), c.out) << c.in;
    EXPECT_EQ(r.entry("viewer-a").remb_bps, UINT32_MAX);
    uint64_t seq_a = r.entry("viewer-a").remb_seq;
    r.apply(RtcpRembFigure{800'000}, "viewer-b");
    EXPECT_GT(r.entry("viewer-b").remb_seq, seq_a);  // one counter for all viewers
    EXPECT_EQ(r.entry("viewer-b").remb_bps, 800'000u);
    // A viewer that is not registered is answered but leaves the map alone.
    EXPECT_EQ(r.apply(RtcpRembFigure{2e6f}, "stranger").kind, FeedbackKind::remb);
    EXPECT_EQ(r.ctl->viewer_feedback().count("stranger"), 0u);
}

TEST(RtcpFeedback, ReaderAppliesBatchesUntilReadFails) {
    boost::asio::io_context io;
    auto ctl = make_pipeline_control(2'073'600, false);
    auto key = std::make_shared<KeyframeRequests>();
    auto guard = register_rtp_viewer(ctl, "abcdefgh-session");
    std::vector<Result<std::vector<RtcpFeedback>>> script;
    script.emplace_back(std::vector<RtcpFeedback>{RtcpRembFigure{1e6f}, RtcpLossReport{{9}}});
    script.emplace_back(std::vector<RtcpFeedback>{RtcpKeyframeRequest{}});
    script.emplace_back(fail("peer connection closed"));
    size_t next = 0;
    bool ended = false;
    RtcpRead read = [&]() -> boost::asio::awaitable<Result<std::vector<RtcpFeedback>>> {
        co_return script.at(next++);
    };
    boost::asio::co_spawn(io, rtcp_feedback_reader("abcdefgh-session", read, ctl, key),
                          [&](std::exception_ptr) { ended = true; });
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(next, 3u);
    EXPECT_TRUE(key->requested());
    auto fb = ctl->viewer_feedback();
    EXPECT_EQ(fb.at("abcdefgh-session").remb_bps, 1'000'000u);
    EXPECT_EQ(fb.at("abcdefgh-session").loss_q8, 9);
}

// Two sessions whose ids share their first characters: each RTP forwarder registers its own
// entry and each reader's REMB and loss land in it.
TEST(RtcpFeedback, SessionsSharingAPrefixKeepSeparateFeedback) {
    boost::asio::io_context io;
    auto pipe = testing_fx::bare_pipeline();
    auto path = std::make_shared<RtpPathState>();
    auto up = std::make_shared<std::atomic<bool>>(false);
    PeerView peer = PeerView::other;
    int forwarders = 0;
    const std::string ids[] = {"abcdefgh-0001", "abcdefgh-0002"};
    const float remb[] = {900'000.0f, 3'000'000.0f};
    const uint8_t loss[] = {12, 77};
    for (int i = 0; i < 2; ++i) {
        RtpTrackIo tio{[&] { return peer; }, [] {},
                       [](std::span<const uint8_t> p) { return Result<size_t>(p.size()); }, 1};
        boost::asio::co_spawn(
            io, rtp_video_forwarder(ids[i], pipe, pipe->frames->subscribe(), tio, path, up),
            [&](std::exception_ptr) { --forwarders; });
        ++forwarders;
    }
    testing_fx::run_until(io, [&] { return pipe->control->rtp_viewers() == 2; });
    ASSERT_EQ(pipe->control->rtp_viewers(), 2u);

    int readers = 2;
    for (int i = 0; i < 2; ++i) {
        auto batches = std::make_shared<std::vector<Result<std::vector<RtcpFeedback>>>>();
        batches->emplace_back(
            std::vector<RtcpFeedback>{RtcpRembFigure{remb[i]}, RtcpLossReport{{loss[i]}}});
        batches->emplace_back(fail("peer connection closed"));
        RtcpRead read =
            [batches,
             n = size_t(0)]() mutable -> boost::asio::awaitable<Result<std::vector<RtcpFeedback>>> {
            co_return batches->at(n++);
        };
        boost::asio::co_spawn(io,
                              rtcp_feedback_reader(ids[i], read, pipe->control, pipe->keyframes),
                              [&](std::exception_ptr) { --readers; });
    }
    testing_fx::run_until(io, [&] { return readers == 0; });
    {
        auto fb = pipe->control->viewer_feedback();
        ASSERT_EQ(fb.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(fb.at(ids[i]).remb_bps, uint32_t(remb[i])) << ids[i];
            EXPECT_EQ(fb.at(ids[i]).loss_q8, loss[i]) << ids[i];
        }
    }
    peer = PeerView::closed;
    testing_fx::run_until(io, [&] { return forwarders == 0; });
    EXPECT_EQ(pipe->control->rtp_viewers(), 0u);
    EXPECT_TRUE(pipe->control->viewer_feedback().empty());
}

TEST(RtcpFeedback, ReceiverReportLogCadence) {
    for (uint64_t n : {1, 2, 3, 20, 40, 60}) EXPECT_TRUE(receiver_report_logged(n)) << n;
    for (uint64_t n : {4, 5, 19, 21, 39}) EXPECT_FALSE(receiver_report_logged(n)) << n;
}

}  // namespace
}  // namespace zr
