// The video transports over a real peer connection pair on loopback: RTP with RTCP feedback,
// and pieces on the "video" channel when the answer refuses RTP.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <future>

#include "forwarder_fixture.hpp"
#include "util/runtime.hpp"
#include "video/rtp_packetizer.hpp"
#include "video/video_piece.hpp"
#include "video/video_transport.hpp"

namespace zr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing_fx;

template <typename T>
T run(Runtime& rt, asio::awaitable<T> aw) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(rt.io(), std::move(aw), [&p](std::exception_ptr e, T v) {
        if (e) p.set_exception(e);
        else p.set_value(std::move(v));
    });
    return f.get();
}

struct Link {
    Runtime rt{2, 2};
    std::shared_ptr<webrtc::PeerConnection> agent, viewer;
    std::shared_ptr<webrtc::RtpVideoTrack> track;
    std::shared_ptr<webrtc::DataChannel> video;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> rtp;
    std::vector<std::vector<uint8_t>> pieces;
    std::shared_ptr<std::atomic<bool>> up = std::make_shared<std::atomic<bool>>(false);

    Link() {
        webrtc::PeerConfig a, v;
        a.log_name = "agent";
        v.log_name = "viewer";
        agent = webrtc::PeerConnection::create(rt.io().get_executor(), a).value();
        viewer = webrtc::PeerConnection::create(rt.io().get_executor(), v).value();
        std::weak_ptr<webrtc::PeerConnection> wa = agent, wv = viewer;
        agent->on_local_candidate([wv](webrtc::IceCandidate c) {
            if (auto v = wv.lock()) (void)v->add_remote_candidate(c);
        });
        viewer->on_local_candidate([wa](webrtc::IceCandidate c) {
            if (auto a = wa.lock()) (void)a->add_remote_candidate(c);
        });
        agent->on_state_change([this](webrtc::PeerState s) { up->store(s == webrtc::PeerState::connected); });
        viewer->on_rtp_packet([this](webrtc::ReceivedRtp p) { add(rtp, std::move(p.packet)); });
        viewer->on_data_channel([this](std::shared_ptr<webrtc::DataChannel> ch) {
            if (ch->label() != "video") return;
            ch->on_message([this](webrtc::DataChannelMessage m) { add(pieces, std::move(m.data)); });
        });
        track = agent->add_video_track({.ssrc = 0x5eed}).value();
        video = agent->create_data_channel("video").value();
    }
    ~Link() {
        agent->close();
        viewer->close();
        rt.shutdown();
    }
    void add(std::vector<std::vector<uint8_t>>& into, std::vector<uint8_t> v) {
        {
            std::lock_guard lk(mu);
            into.push_back(std::move(v));
        }
        cv.notify_all();
    }
    template <typename F>
    bool wait(F pred, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, pred);
    }
    void negotiate(bool refuse_video) {
        auto offer = run(rt, agent->create_offer()).value();
        ASSERT_TRUE(run(rt, agent->set_local_description(offer)));
        ASSERT_TRUE(run(rt, viewer->set_remote_description(offer)));
        auto answer = run(rt, viewer->create_answer()).value();
        if (refuse_video) {
            size_t pos;
            while ((pos = answer.sdp.find("a=recvonly")) != std::string::npos) answer.sdp.replace(pos, 10, "a=inactive");
        }
        ASSERT_TRUE(run(rt, viewer->set_local_description(answer)));
        ASSERT_TRUE(run(rt, agent->set_remote_description(answer)));
    }
};

// Publishes frames until `done` says stop.
void feed(VideoPipeline& p, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; !done() && std::chrono::steady_clock::now() < end; ++i) {
        p.frames->publish(i % 10 == 0 ? keyframe(4000) : delta(600));
        std::this_thread::sleep_for(33ms);
    }
}

TEST(TransportLoopback, RtpPathReachesRtpAndPliBecomesKeyframeRequest) {
    Link link;
    auto pipe = bare_pipeline();
    auto path = std::make_shared<RtpPathState>();
    spawn_rtp_video_forwarder("rtp-loop-session", pipe, pipe->frames->subscribe(), link.agent, link.track, path, link.up);
    spawn_rtcp_feedback_reader("rtp-loop-session", link.track, pipe);
    link.negotiate(false);
    path->move(RtpPath::awaiting_answer, RtpPath::rtp_trial);
    feed(*pipe, [&] {
        std::lock_guard lk(link.mu);
        return link.rtp.size() >= 40 && path->get() == RtpPath::rtp;
    });
    ASSERT_EQ(path->get(), RtpPath::rtp);
    std::vector<std::vector<uint8_t>> got;
    {
        std::lock_guard lk(link.mu);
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

    pipe->keyframe_request->store(false);
    ASSERT_TRUE(link.viewer->request_keyframe());
    feed(*pipe, [&] { return pipe->keyframe_request->load(); }, 5s);
    EXPECT_TRUE(pipe->keyframe_request->load());
}

TEST(TransportLoopback, RefusedVideoSectionSendsPiecesOnTheChannel) {
    Link link;
    auto pipe = bare_pipeline();
    auto path = std::make_shared<RtpPathState>();
    auto closed = ChannelClosedSignal::create(1);
    auto open = std::make_shared<std::atomic<bool>>(false);
    link.video->on_open([open] { open->store(true); });
    link.video->on_close([closed] { fire(*closed); });
    spawn_video_channel_tasks("dc-loop-session", link.video, pipe, pipe->frames->subscribe(), closed, open, path, link.agent);
    link.negotiate(true);
    path->set(RtpPath::data_channel);  // what the answer check does for this answer
    feed(*pipe, [&] {
        std::lock_guard lk(link.mu);
        return link.pieces.size() >= 20;
    });
    std::lock_guard lk(link.mu);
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
