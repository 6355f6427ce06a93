// The video transports over a real peer connection pair on loopback: RTP with RTCP feedback,
// and pieces on the "video" channel when the answer refuses RTP.
#include <gtest/gtest.h>

#include "forwarder_fixture.hpp"
#include "video/rtp_packetizer.hpp"
#include "video/video_piece.hpp"
#include "video/video_transport.hpp"
#include "webrtc/peer_pair.hpp"

namespace zr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing_fx;

// An agent side (offerer) with an H.264 track and a "video" channel, and a viewer (answerer).
struct Link : webrtc::test::Pair {
    std::shared_ptr<webrtc::RtpVideoTrack> track =
        offerer->add_video_track({.ssrc = 0x5eed}).value();
    std::shared_ptr<webrtc::DataChannel> video = offerer->create_data_channel("video").value();
    std::vector<std::vector<uint8_t>> pieces;

    // Collects what arrives on the viewer's "video" channel; messages before the call count too.
    void collect_pieces() {
        auto ch = remote("video");
        ASSERT_TRUE(ch);
        ch->on_message([this](webrtc::DataChannelMessage m) {
            w.update([&] { pieces.push_back(std::move(m.data)); });
        });
    }
    size_t count(const std::vector<std::vector<uint8_t>>& v) {
        std::lock_guard lk(w.mu);
        return v.size();
    }
};

// Publishes frames until `done` says stop.
void feed(VideoPipeline& p, const std::function<bool()>& done,
          std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; !done() && std::chrono::steady_clock::now() < end; ++i) {
        p.frames->publish(i % 10 == 0 ? keyframe(4000) : delta(600));
        std::this_thread::sleep_for(33ms);
    }
}

TEST(TransportLoopback, RtpPathReachesRtpAndPliBecomesKeyframeRequest) {
    Link link;
    auto pipe = bare_pipeline();
    auto rtcp_flag = std::make_shared<KeyframeRequests>();
    pipe->rtcp_keyframes = rtcp_flag;
    auto path = std::make_shared<RtpPathState>();
    spawn_rtp_video_forwarder("rtp-loop-session", pipe, pipe->frames->subscribe(), link.offerer,
                              link.track, path, link.offerer_up);
    spawn_rtcp_feedback_reader("rtp-loop-session", link.track, pipe);
    link.negotiate();
    path->move(RtpPath::awaiting_answer, RtpPath::rtp_trial);
    feed(*pipe, [&] { return link.count(link.rtp) >= 40 && path->get() == RtpPath::rtp; });
    ASSERT_EQ(path->get(), RtpPath::rtp);
    std::vector<std::vector<uint8_t>> got;
    {
        std::lock_guard lk(link.w.mu);
        got = link.rtp;
    }
    bool marker_seen = false;
    for (size_t i = 1; i < got.size(); ++i) {
        auto a = parse_rtp_packet(got[i - 1]), b = parse_rtp_packet(got[i]);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(b->header.ssrc, 0x5eedu);
        EXPECT_EQ(uint16_t(a->header.seq + 1), b->header.seq) << i;
        // Within a frame the timestamp holds; a new frame starts after a marker.
        if (!a->header.marker) {
            EXPECT_EQ(a->header.timestamp, b->header.timestamp);
        }
        marker_seen |= a->header.marker;
    }
    EXPECT_TRUE(marker_seen);

    // The reader's flag of its own here: the forwarder's own requests cannot raise it.
    rtcp_flag->honoured();
    ASSERT_TRUE(link.answerer->request_keyframe());
    feed(
        *pipe, [&] { return rtcp_flag->requested(); }, 5s);
    EXPECT_TRUE(rtcp_flag->requested());
}

TEST(TransportLoopback, RefusedVideoSectionSendsPiecesOnTheChannel) {
    Link link;
    auto pipe = bare_pipeline();
    auto path = std::make_shared<RtpPathState>();
    auto closed = ChannelClosedSignal::create(1);
    auto open = std::make_shared<std::atomic<bool>>(false);
    link.video->on_open([open] { open->store(true); });
    link.video->on_close([closed] { fire(*closed); });
    spawn_video_channel_tasks("dc-loop-session", link.video, pipe, pipe->frames->subscribe(),
                              closed, open, path, link.offerer);
    link.negotiate({}, true);
    link.collect_pieces();
    path->set(RtpPath::data_channel);  // what the answer check does for this answer
    feed(*pipe, [&] { return link.count(link.pieces) >= 20; });
    std::lock_guard lk(link.w.mu);
    ASSERT_GE(link.pieces.size(), 20u);
    auto first = parse_video_piece_header(link.pieces[0]);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->keyframe);
    EXPECT_EQ(first->frame_number, 1);
    EXPECT_EQ(first->piece_index, 0);
    EXPECT_TRUE(first->last);
    EXPECT_TRUE(open->load());
}

}  // namespace
}  // namespace zr
