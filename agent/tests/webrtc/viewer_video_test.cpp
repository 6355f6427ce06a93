// The test viewer against a hand-built offering peer: it answers, opens the agent's channels by
// label, decodes RTP video and reassembles video pieces, and can refuse the video section.
#include <gtest/gtest.h>

#include "peer_pair.hpp"
#include "video/encoder.hpp"
#include "video/rtp_packetizer.hpp"
#include "video/video_piece.hpp"
#include "viewer/viewer.hpp"

namespace zr::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using webrtc::test::run;

// An offering side like the agent's: an H.264 track and the "video" and "control" channels.
struct Agent {
    Runtime rt{2, 2};
    std::shared_ptr<webrtc::PeerConnection> pc;
    std::shared_ptr<webrtc::RtpVideoTrack> track;
    std::shared_ptr<webrtc::DataChannel> video, control;
    std::shared_ptr<TestViewer> viewer;

    explicit Agent(ViewerOptions opts = {}) {
        pc = webrtc::PeerConnection::create(rt.io().get_executor(), {}).value();
        track = pc->add_video_track({}).value();
        video = pc->create_data_channel("video", {.ordered = false,
                                                  .max_retransmits = std::nullopt,
                                                  .max_packet_lifetime_ms = 200})
                    .value();
        control = pc->create_data_channel("control").value();
        std::weak_ptr<webrtc::PeerConnection> w = pc;
        viewer = TestViewer::create(opts, [this, w](const json& d) {
                     auto p = w.lock();
                     if (!p) return;
                     if (d["kind"] == "answer")
                         (void)run(rt, p->set_remote_description(
                                           {webrtc::SdpType::answer, d["sdp"].get<std::string>()}));
                     else
                         (void)p->add_remote_candidate(
                             {d["candidate"].get<std::string>(), std::nullopt, 0});
                 }).value();
        pc->on_local_candidate([this](webrtc::IceCandidate c) {
            json d = {{"kind", "ice"},
                      {"candidate", c.candidate},
                      {"sdpMid", *c.sdp_mid},
                      {"sdpMLineIndex", *c.sdp_mline_index}};
            (void)viewer->handle_signal(d);
        });
        auto offer = run(rt, pc->create_offer()).value();
        EXPECT_TRUE(run(rt, pc->set_local_description(offer)).has_value());
        EXPECT_TRUE(viewer->handle_signal({{"kind", "offer"}, {"sdp", offer.sdp}}).has_value());
    }
    ~Agent() {
        viewer.reset();
        pc->close();
        rt.shutdown();
    }
};

// A few frames of a moving gradient, H.264 encoded.
std::vector<std::vector<uint8_t>> encoded_frames(int count) {
    auto enc = open_video_encoder(320, 240, 500'000, 30).value();
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> y(320 * 240), u(160 * 120, 128), v(160 * 120, 128);
    for (int f = 0; f < count; ++f) {
        for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t(i % 320 + f * 4);
        auto au = encode_video_frame(enc, y, u, v).value();
        if (!au.empty()) out.push_back(std::move(au));
    }
    return out;
}

TEST(TestViewer, AnswersRecordsChannelsAndDecodesRtpVideo) {
    Agent agent;
    auto& viewer = *agent.viewer;
    ASSERT_TRUE(viewer.wait_channel_open("control", 10s));
    ASSERT_TRUE(viewer.wait_channel_open("video", 10s));
    auto rec = viewer.record();
    EXPECT_EQ(std::set<std::string>(rec.channels.begin(), rec.channels.end()),
              (std::set<std::string>{"video", "control"}));
    ASSERT_EQ(rec.answers.size(), 1u);
    EXPECT_NE(rec.answers[0].find("a=recvonly"), std::string::npos);
    ASSERT_TRUE(agent.track->bound());

    // Messages both ways on "control".
    std::mutex mu;
    std::vector<std::string> at_agent;
    agent.control->on_message([&](webrtc::DataChannelMessage m) {
        std::lock_guard lk(mu);
        at_agent.emplace_back(m.data.begin(), m.data.end());
    });
    ASSERT_TRUE(agent.control->send_text("{\"t\":\"hello\"}").has_value());
    ASSERT_TRUE(viewer.send_json("control", {{"t", "ice-restart"}}).has_value());
    EXPECT_TRUE(
        viewer.wait([](const ViewerRecord& r) { return r.on("control").size() == 1; }, 10s));
    EXPECT_EQ(viewer.record().on("control")[0].text(), "{\"t\":\"hello\"}");

    H264Payloader pay;
    uint16_t seq = 0;
    uint32_t ts = 0;
    for (auto& au : encoded_frames(10)) {
        auto payloads = pay.packetize(au).value();
        for (size_t i = 0; i < payloads.size(); ++i) {
            RtpHeader h{.marker = i + 1 == payloads.size(),
                        .payload_type = 0,
                        .seq = seq++,
                        .timestamp = ts,
                        .ssrc = 0};
            ASSERT_TRUE(agent.track->write(build_rtp_packet(h, payloads[i])).has_value());
        }
        ts += 3000;
    }
    EXPECT_TRUE(viewer.wait([](const ViewerRecord& r) { return r.decoded >= 10; }, 10s))
        << viewer.record().decoded;
    rec = viewer.record();
    EXPECT_EQ(rec.width, 320);
    EXPECT_EQ(rec.height, 240);
    EXPECT_GE(rec.rtp_keyframes, 1u);
    EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
    std::lock_guard lk(mu);
    EXPECT_EQ(at_agent, std::vector<std::string>{"{\"t\":\"ice-restart\"}"});
}

TEST(TestViewer, RefusesVideoAndReassemblesPieces) {
    Agent agent({.accept_video = false});
    auto& viewer = *agent.viewer;
    ASSERT_TRUE(viewer.wait_channel_open("video", 10s));
    EXPECT_NE(viewer.record().answers[0].find("a=inactive"), std::string::npos);
    EXPECT_FALSE(agent.track->bound());

    uint16_t number = 0;
    for (auto& au : encoded_frames(5)) {
        ++number;
        bool key = number == 1;
        for (size_t i = 0; i < video_piece_count(au.size()); ++i)
            ASSERT_TRUE(
                agent.video->send_binary(build_video_piece(au, number, i, key)).has_value());
    }
    EXPECT_TRUE(viewer.wait([](const ViewerRecord& r) { return r.decoded >= 5; }, 10s));
    auto rec = viewer.record();
    EXPECT_EQ(rec.piece_frames, 5u);
    EXPECT_EQ(rec.piece_keyframes, 1u);
    EXPECT_EQ(rec.rtp_packets, 0u);
    EXPECT_EQ(rec.width, 320);
}

}  // namespace
}  // namespace zr::testing
