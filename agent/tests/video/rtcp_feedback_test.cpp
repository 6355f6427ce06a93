#include "video/rtcp_feedback.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>

#include "video/rtp_forwarder.hpp"

namespace zr {
namespace {

struct FeedbackRig {
    std::shared_ptr<PipelineControl> ctl = make_pipeline_control(2'073'600, false);
    std::atomic<bool> key{false};
    RtpViewerGuard a = register_rtp_viewer(ctl, "viewer-a");
    RtpViewerGuard b = register_rtp_viewer(ctl, "viewer-b");
    FeedbackOutcome apply(const RtcpFeedback& p, const std::string& k = "viewer-a") {
        return apply_rtcp_feedback(p, *ctl, k, key);
    }
    ViewerFeedback entry(const std::string& k) {
        std::lock_guard lk(ctl->feedback_mu);
        return ctl->viewer_feedback.at(k);
    }
};

TEST(RtcpFeedback, KeyframeRequestsAndReports) {
    FeedbackRig r;
    EXPECT_EQ(r.apply(RtcpKeyframeRequest{}).kind, FeedbackKind::keyframe_requested);
    EXPECT_TRUE(r.key.load());
    EXPECT_EQ(r.apply(RtcpLossReport{{3, 40, 7}}), (FeedbackOutcome{FeedbackKind::receiver_report, 0, 40}));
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
    std::lock_guard lk(r.ctl->feedback_mu);
    EXPECT_EQ(r.ctl->viewer_feedback.count("stranger"), 0u);
}

TEST(RtcpFeedback, ReaderAppliesBatchesUntilReadFails) {
    boost::asio::io_context io;
    auto ctl = make_pipeline_control(2'073'600, false);
    auto key = std::make_shared<std::atomic<bool>>(false);
    auto guard = register_rtp_viewer(ctl, viewer_key("abcdefgh-session"));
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
    EXPECT_TRUE(key->load());
    std::lock_guard lk(ctl->feedback_mu);
    EXPECT_EQ(ctl->viewer_feedback.at("abcdefgh").remb_bps, 1'000'000u);
    EXPECT_EQ(ctl->viewer_feedback.at("abcdefgh").loss_q8, 9);
}

TEST(RtcpFeedback, ReceiverReportLogCadence) {
    for (uint64_t n : {1, 2, 3, 20, 40, 60}) EXPECT_TRUE(receiver_report_logged(n)) << n;
    for (uint64_t n : {4, 5, 19, 21, 39}) EXPECT_FALSE(receiver_report_logged(n)) << n;
}

}  // namespace
}  // namespace zr
