#include "video/dc_forwarder.hpp"

#include <gtest/gtest.h>

#include "forwarder_fixture.hpp"
#include "video/video_piece.hpp"

namespace zr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing_fx;

struct DcRig {
    asio::io_context io;
    std::shared_ptr<VideoPipeline> pipe = bare_pipeline();
    std::shared_ptr<RtpPathState> path = std::make_shared<RtpPathState>();
    std::shared_ptr<ChannelClosedSignal> closed = ChannelClosedSignal::create(1);
    ChannelReady state = ChannelReady::open;
    uint64_t buffered = 0;
    bool fire_while_sending = false;  // the close notice comes while the forwarder is busy
    bool refuse_sends = false;        // the channel stays open but refuses messages
    std::vector<std::vector<uint8_t>> sent;
    bool ended = false;

    // The task must end before the context goes.
    ~DcRig() {
        fire(*closed);
        run_until(io, [this] { return ended; });
    }

    void start() {
        VideoChannelIo ch{[this] { return state; }, [this] { return buffered; },
                          [this](std::span<const uint8_t> m) -> Result<void> {
                              if (state != ChannelReady::open) return fail("not open");
                              if (refuse_sends) return fail("refused");
                              sent.emplace_back(m.begin(), m.end());
                              if (fire_while_sending) fire(*closed);
                              return {};
                          }};
        asio::co_spawn(
            io,
            sctp_video_forwarder("session-0002", pipe->frames->subscribe(), closed, path, ch, pipe),
            [this](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
                ended = true;
            });
        io.run_for(5ms);
    }
    void publish(EncodedFramePtr f) {
        pipe->frames->publish(std::move(f));
        io.run_for(10ms);
    }
};

EncodedFramePtr raw_frame(size_t n, bool key) {
    auto f = std::make_shared<EncodedFrame>();
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i);
    f->data = std::make_shared<const std::vector<uint8_t>>(std::move(d));
    f->keyframe = key;
    return f;
}

TEST(DcForwarder, SendsPiecesWithHeadersOnceTheDataChannelIsChosen) {
    DcRig rig;
    rig.start();
    rig.publish(raw_frame(40'000, true));  // the path is still awaiting the answer
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(rig.pipe->control->delivery().frames_offered.total.load(), 0u);

    rig.path->set(RtpPath::data_channel);
    rig.publish(raw_frame(100, false));  // delta before any keyframe
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_TRUE(rig.pipe->keyframes->join_requested());
    EXPECT_EQ(rig.pipe->control->delivery().frames_nokey.total.load(), 1u);

    for (int i = 0; i < 6; ++i) rig.publish(raw_frame(40'000, true));
    rig.publish(raw_frame(0, false));
    ASSERT_EQ(rig.sent.size(), 6u * 3 + 1);
    // Frame numbers start at 1; the sixth 40,000-byte keyframe is number 6.
    EXPECT_EQ(std::vector<uint8_t>(rig.sent[0].begin(), rig.sent[0].begin() + 5),
              (std::vector<uint8_t>{0x81, 0, 1, 0, 0}));
    const std::vector<uint8_t> h[] = {{0x81, 0, 6, 0, 0}, {0x81, 0, 6, 0, 1}, {0x83, 0, 6, 0, 2}};
    for (int i = 0; i < 3; ++i) {
        auto& m = rig.sent[15 + i];
        EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 5), h[i]);
        EXPECT_EQ(m.size() - 5, i < 2 ? 16'000u : 8'000u);
    }
    EXPECT_EQ(rig.sent.back(), (std::vector<uint8_t>{0x82, 0, 7, 0, 0}));
    EXPECT_EQ(rig.pipe->control->delivery().frames_sent.total.load(), 7u);
    EXPECT_EQ(rig.pipe->control->delivery().sctp_viewers.load(), 1u);

    rig.path->set(RtpPath::rtp);  // not a real move, but the forwarder must yield to it
    rig.publish(raw_frame(10, false));
    EXPECT_TRUE(rig.ended);
    EXPECT_EQ(rig.pipe->control->delivery().sctp_viewers.load(), 0u);
}

TEST(DcForwarder, ShedsUnderQueuePressureThenAsksForRecoveryKeyframe) {
    DcRig rig;
    rig.path->set(RtpPath::data_channel);
    rig.start();
    rig.publish(raw_frame(1000, true));
    ASSERT_EQ(rig.sent.size(), 1u);
    rig.buffered = 131'072;  // a stalled viewer
    for (int i = 0; i < 12; ++i) rig.publish(raw_frame(1000, false));
    rig.publish(raw_frame(1000, true));  // synced: the keyframe is shed too
    EXPECT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.pipe->control->delivery().frames_shed.total.load(), 13u);
    EXPECT_FALSE(rig.pipe->keyframes->requested());
    rig.buffered = 0;  // drained
    rig.publish(raw_frame(1000, false));
    EXPECT_TRUE(rig.pipe->keyframes->requested());
    EXPECT_EQ(rig.sent.size(), 2u);
}

// Once the viewer has had a keyframe, a broken stream asks for a keyframe through the rate-limited
// request, not the join ask that is honoured at once.
TEST(DcForwarder, AfterABreakADeltaAsksForARequestedKeyframe) {
    DcRig rig;
    rig.path->set(RtpPath::data_channel);
    rig.start();
    rig.publish(raw_frame(1000, true));
    ASSERT_EQ(rig.sent.size(), 1u);
    rig.refuse_sends = true;
    rig.publish(raw_frame(1000, false));
    rig.refuse_sends = false;
    rig.publish(raw_frame(1000, false));
    auto& d = rig.pipe->control->delivery();
    EXPECT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(d.frames_sent.total.load(), 1u);
    EXPECT_EQ(d.frames_nokey.total.load(), 1u);
    EXPECT_TRUE(rig.pipe->keyframes->requested());
    EXPECT_FALSE(rig.pipe->keyframes->join_requested());
    EXPECT_FALSE(rig.ended);
}

// On a link fast enough to time, a keyframe is timed from its first message to the moment the
// link has taken it whole, and that rate becomes the window's peak.
TEST(DcForwarder, AKeyframeOnAFastLinkIsTimedIntoTheWindowPeak) {
    DcRig rig;
    rig.path->set(RtpPath::data_channel);
    rig.pipe->control->rate().carry_bps = 1'000'000;
    rig.start();
    rig.publish(raw_frame(40'000, true));
    auto& d = rig.pipe->control->delivery();
    ASSERT_EQ(rig.sent.size(), 3u);
    EXPECT_NE(d.probe_start_us.load(), 0u);
    EXPECT_EQ(d.probe_target_bytes.load(), d.bytes_sent.total.load());
    EXPECT_EQ(d.window_peak_bps.load(), 0u);
    rig.publish(raw_frame(100, false));  // its first reading finds the keyframe taken
    EXPECT_GT(d.window_peak_bps.load(), 0u);
    EXPECT_EQ(d.probe_start_us.load(), 0u);
}

TEST(DcForwarder, EndsWhenTheChannelCloses) {
    DcRig rig;
    rig.path->set(RtpPath::data_channel);
    rig.start();
    fire(*rig.closed);
    rig.io.run_for(20ms);
    EXPECT_TRUE(rig.ended);
    EXPECT_EQ(rig.pipe->control->delivery().sctp_viewers.load(),
              0u);  // never found its channel open
}

// The close notice wakes only the waits under way: one that fires while the forwarder is busy is
// not remembered, and the forwarder goes by the channel's ready state at its next frame.
TEST(DcForwarder, TheCloseNoticeIsNotRemembered) {
    {
        DcRig rig;
        rig.path->set(RtpPath::data_channel);
        rig.start();
        rig.fire_while_sending = true;
        rig.publish(raw_frame(100, true));
        ASSERT_EQ(rig.sent.size(), 1u);
        rig.fire_while_sending = false;
        rig.io.run_for(20ms);
        EXPECT_FALSE(rig.ended);
        rig.publish(raw_frame(100, false));  // the channel is still open: it is sent
        EXPECT_EQ(rig.sent.size(), 2u);
        EXPECT_FALSE(rig.ended);
        rig.state = ChannelReady::closed;  // closed between two waits, no notice
        rig.publish(raw_frame(100, false));
        EXPECT_TRUE(rig.ended);
        EXPECT_EQ(rig.sent.size(), 2u);
    }
    {
        // Still waiting for the answer: a missed close must not keep the task (and the capture).
        DcRig rig;
        rig.start();
        rig.state = ChannelReady::closed;
        rig.publish(raw_frame(100, true));
        EXPECT_TRUE(rig.ended);
        EXPECT_TRUE(rig.sent.empty());
    }
}

TEST(DcForwarder, WatchdogClosesOnlyANeverOpenedChannelWithoutRtp) {
    struct Case {
        bool opened;
        RtpPath path;
        bool closes;
    } cases[] = {{false, RtpPath::data_channel, true},
                 {false, RtpPath::rtp_trial, true},
                 {true, RtpPath::data_channel, false},
                 {false, RtpPath::rtp, false}};
    for (auto& c : cases) {
        asio::io_context io;
        auto open = std::make_shared<std::atomic<bool>>(c.opened);
        auto path = std::make_shared<RtpPathState>();
        path->set(c.path);
        bool closed = false;
        asio::co_spawn(io,
                       video_channel_watchdog(
                           "s", open, path, [&] { closed = true; }, 50ms),
                       asio::detached);
        io.run();
        EXPECT_EQ(closed, c.closes);
    }
}

}  // namespace
}  // namespace zr
