#include "video/rtp_forwarder.hpp"

#include <gtest/gtest.h>

#include "forwarder_fixture.hpp"
#include "video/rtp_packetizer.hpp"

namespace zr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing_fx;

struct RtpRig {
    asio::io_context io;
    std::shared_ptr<VideoPipeline> pipe = bare_pipeline();
    std::shared_ptr<RtpPathState> path = std::make_shared<RtpPathState>();
    std::shared_ptr<std::atomic<bool>> up = std::make_shared<std::atomic<bool>>(true);
    PeerView peer = PeerView::connected;
    bool closed_peer = false;
    bool ended = false;
    std::function<Result<size_t>(std::span<const uint8_t>)> write =
        [this](std::span<const uint8_t> p) {
            packets.emplace_back(p.begin(), p.end());
            written_at.push_back(std::chrono::steady_clock::now());
            return Result<size_t>(p.size());
        };
    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::chrono::steady_clock::time_point> written_at;

    // The task must end before the context goes.
    ~RtpRig() {
        peer = PeerView::closed;
        run_until(io, [this] { return ended; });
    }

    void start(RtpForwarderTimes times = {}) {
        path->set(RtpPath::rtp_trial);
        RtpTrackIo tio{[this] { return peer; }, [this] { closed_peer = true; },
                       [this](std::span<const uint8_t> p) { return write(p); }, 0x1234abcd};
        asio::co_spawn(io,
                       rtp_video_forwarder("session-0001-abcd", pipe, pipe->frames->subscribe(),
                                           tio, path, up, times),
                       [this](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                           ended = true;
                       });
        io.run_for(5ms);
    }
    void publish(EncodedFramePtr f) {
        pipe->frames->publish(std::move(f));
        io.run_for(20ms);
    }
};

TEST(RtpForwarder, SendsPacedFramesAndSelectsRtpOnAcceptedKeyframe) {
    RtpRig rig;
    rig.start();
    EXPECT_EQ(rig.pipe->control->rtp_viewers(), 1u);
    std::vector<EncodedFramePtr> sent{keyframe(3000), delta(500), delta(1500)};
    for (auto& f : sent) rig.publish(f);
    run_until(rig.io, [&] { return rig.pipe->control->delivery().frames_sent.total.load() == 3; });
    EXPECT_EQ(rig.path->get(), RtpPath::rtp);

    // SPS, PPS, three IDR fragments; one delta packet; two delta fragments.
    ASSERT_EQ(rig.packets.size(), 8u);
    std::vector<RtpPacketView> v;
    for (auto& p : rig.packets) v.push_back(*parse_rtp_packet(p));
    const size_t frame_end[] = {4, 5, 7};
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].header.payload_type, 96);
        EXPECT_EQ(v[i].header.ssrc, 0x1234abcdu);
        if (i > 0) {
            EXPECT_EQ(uint16_t(v[i - 1].header.seq + 1), v[i].header.seq);
        }
        bool last = std::find(std::begin(frame_end), std::end(frame_end), i) != std::end(frame_end);
        EXPECT_EQ(v[i].header.marker, last) << i;
    }
    EXPECT_EQ(v[0].header.timestamp, v[4].header.timestamp);
    // The 90 kHz clock runs with the time between the frames' sends (published about 20 ms
    // apart; how far apart they went out depends on the machine's load).
    const auto apart = std::chrono::duration_cast<std::chrono::microseconds>(rig.written_at[5] -
                                                                             rig.written_at[0]);
    EXPECT_NEAR(double(uint32_t(v[5].header.timestamp - v[0].header.timestamp)),
                double(apart.count()) * 0.09, 450.0);
    EXPECT_EQ(v[6].header.timestamp, v[7].header.timestamp);
    uint64_t bytes = 0;
    for (auto& p : rig.packets) bytes += p.size();
    EXPECT_EQ(rig.pipe->control->delivery().bytes_sent.total.load(), bytes);
    EXPECT_EQ(rig.pipe->control->delivery().frames_offered.total.load(), 3u);

    rig.pipe->frames->close();
    run_until(rig.io, [&] { return rig.ended; });
    EXPECT_TRUE(rig.ended);
    EXPECT_EQ(rig.pipe->control->rtp_viewers(), 0u);
    EXPECT_TRUE(rig.pipe->control->viewer_feedback().empty());
}

// A delta frame leaves spread over its share of the link, not in one burst: at the floor target
// of 150 kbps the pacing rate is about 353 kbps, and the first 4,800 bytes of a 6,000-byte delta
// take more than 100 ms before its last packet may go.
TEST(RtpForwarder, PacesADeltaFrameAtTheTarget) {
    RtpRig rig;
    rig.pipe->control->rate().target_bitrate = 150'000;
    rig.start();
    rig.publish(keyframe());
    const size_t first = rig.packets.size();
    rig.publish(delta(6000));
    run_until(rig.io, [&] { return rig.pipe->control->delivery().frames_sent.total.load() == 2; });
    ASSERT_GE(rig.packets.size(), first + 5);
    EXPECT_GE(rig.written_at.back() - rig.written_at[first], 100ms);
}

TEST(RtpForwarder, WaitsForKeyframeAndDrainsBacklog) {
    RtpRig rig;
    rig.start();
    rig.publish(delta());
    EXPECT_TRUE(rig.packets.empty());
    EXPECT_TRUE(rig.pipe->keyframes->join_requested());  // no keyframe went out yet: the join flag
    EXPECT_EQ(rig.pipe->control->delivery().frames_nokey.total.load(), 1u);
    rig.publish(keyframe());
    size_t after_key = rig.packets.size();
    ASSERT_GT(after_key, 0u);

    // Thirteen deltas at once: twelve queued behind the first exceed the tolerance of ten.
    for (int i = 0; i < 13; ++i) rig.pipe->frames->publish(delta());
    rig.io.run_for(50ms);
    EXPECT_EQ(rig.packets.size(), after_key);
    EXPECT_TRUE(rig.pipe->keyframes->requested());  // after a keyframe went out: the request flag
    // A backlog that ends in a keyframe jumps to it.
    for (int i = 0; i < 12; ++i) rig.pipe->frames->publish(delta());
    rig.pipe->frames->publish(keyframe(100));
    rig.io.run_for(50ms);
    ASSERT_EQ(rig.packets.size(), after_key + 3);
    EXPECT_EQ((*parse_rtp_packet(rig.packets.back())).payload[0] & 0x1f, 5);
}

TEST(RtpForwarder, UnboundTrackOrWriteErrorSelectsDataChannel) {
    {
        RtpRig rig;
        rig.write = [](std::span<const uint8_t>) { return Result<size_t>(0); };
        rig.start({.cycle = 20ms, .unbound_ms = 200});
        for (int i = 0; i < 20 && !rig.ended; ++i) rig.publish(keyframe());
        run_until(rig.io, [&] { return rig.ended; });
        EXPECT_TRUE(rig.ended);
        EXPECT_EQ(rig.path->get(), RtpPath::data_channel);
        EXPECT_TRUE(rig.pipe->keyframes->join_requested());
        EXPECT_EQ(rig.pipe->control->delivery().frames_sent.total.load(), 0u);
    }
    {
        RtpRig rig;
        rig.write = [](std::span<const uint8_t>) -> Result<size_t> {
            return fail("transport gone");
        };
        rig.start({.cycle = 20ms});
        rig.publish(keyframe());
        EXPECT_EQ(rig.path->get(), RtpPath::data_channel);
        run_until(rig.io, [&] { return rig.ended; });
        EXPECT_TRUE(rig.ended);
    }
}

TEST(RtpForwarder, PathNeverUpClosesThePeerAfterTheConnectLimit) {
    RtpRig rig;
    *rig.up = false;
    rig.peer = PeerView::other;
    rig.start({.cycle = 20ms, .unbound_ms = 2000, .connect = 300ms});
    rig.publish(keyframe());
    EXPECT_TRUE(rig.packets.empty());
    EXPECT_FALSE(rig.closed_peer);
    run_until(rig.io, [&] { return rig.ended; });
    EXPECT_TRUE(rig.closed_peer);
    EXPECT_TRUE(rig.ended);

    RtpRig gone;
    gone.peer = PeerView::closed;
    gone.start({.cycle = 20ms});
    run_until(gone.io, [&] { return gone.ended; });
    EXPECT_TRUE(gone.ended);
    EXPECT_FALSE(gone.closed_peer);
}

}  // namespace
}  // namespace zr
