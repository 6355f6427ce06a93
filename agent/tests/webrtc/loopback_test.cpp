// The webrtc layer end to end: an offering and an answering peer connection on loopback.
#include <gtest/gtest.h>

#include "peer_pair.hpp"

namespace zr::webrtc {
namespace {

using namespace test;

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ts, bool marker, size_t payload) {
    std::vector<uint8_t> p(12 + payload);
    p[0] = 0x80;
    p[1] = uint8_t((marker ? 0x80 : 0) | 0);  // payload type 0: the track puts in its own
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    p[4] = uint8_t(ts >> 24);
    p[5] = uint8_t(ts >> 16);
    p[6] = uint8_t(ts >> 8);
    p[7] = uint8_t(ts);
    p[12] = 0x65;  // an IDR NAL unit header
    for (size_t i = 13; i < p.size(); ++i) p[i] = uint8_t(i * 7);
    return p;
}

TEST(WebrtcLoopback, OfferCarriesTrackAndChannelsAndConnects) {
    Pair pair;
    auto track = pair.offerer->add_video_track({.ssrc = 0x1234abcd}).value();
    auto video = pair.offerer
                     ->create_data_channel("video", {.ordered = false,
                                                     .max_retransmits = std::nullopt,
                                                     .max_packet_lifetime_ms = 200})
                     .value();
    auto control = pair.offerer->create_data_channel("control").value();
    EXPECT_EQ(control->ready_state(), ChannelState::connecting);
    EXPECT_FALSE(control->send_text("early").has_value());

    auto offer = run(pair.rt, pair.offerer->create_offer()).value();
    EXPECT_NE(offer.sdp.find("m=video"), std::string::npos);
    EXPECT_NE(offer.sdp.find("profile-level-id=640033"), std::string::npos);
    EXPECT_NE(offer.sdp.find("packetization-mode=1"), std::string::npos);
    EXPECT_NE(offer.sdp.find("a=sendonly"), std::string::npos);
    EXPECT_NE(offer.sdp.find("nack pli"), std::string::npos);
    EXPECT_NE(offer.sdp.find("m=application"), std::string::npos);
    EXPECT_EQ(offer.sdp.find("a=candidate"), std::string::npos);
    EXPECT_FALSE(track->bound());

    EXPECT_TRUE(run(pair.rt, pair.offerer->set_local_description(offer)).has_value());
    EXPECT_TRUE(run(pair.rt, pair.answerer->set_remote_description(offer)).has_value());
    auto answer = run(pair.rt, pair.answerer->create_answer()).value();
    EXPECT_TRUE(run(pair.rt, pair.answerer->set_local_description(answer)).has_value());
    EXPECT_TRUE(run(pair.rt, pair.offerer->set_remote_description(answer)).has_value());
    EXPECT_TRUE(track->bound());
    ASSERT_TRUE(pair.both_connected());

    // Candidates name the m-line and its mid from the local description.
    {
        std::lock_guard lk(pair.w.mu);
        ASSERT_FALSE(pair.offerer_candidates.empty());
        for (auto& c : pair.offerer_candidates) {
            EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
            ASSERT_TRUE(c.sdp_mline_index.has_value());
            ASSERT_TRUE(c.sdp_mid.has_value());
        }
    }

    auto rcontrol = pair.remote("control");
    auto rvideo = pair.remote("video");
    ASSERT_TRUE(rcontrol && rvideo);

    // Text and binary both ways; handlers installed late still get what came before.
    Waiter w;
    std::vector<DataChannelMessage> at_answerer, at_offerer;
    bool opened = false;
    control->on_open([&] { w.update([&] { opened = true; }); });
    ASSERT_TRUE(w.wait([&] { return opened; }));
    ASSERT_TRUE(control->send_text("hello").has_value());
    std::vector<uint8_t> bin(65536);
    for (size_t i = 0; i < bin.size(); ++i) bin[i] = uint8_t(i * 31);
    ASSERT_TRUE(control->send_binary(bin).has_value());
    std::vector<uint8_t> too_big(65537);
    EXPECT_FALSE(control->send_binary(too_big).has_value());
    std::this_thread::sleep_for(200ms);
    rcontrol->on_message(
        [&](DataChannelMessage m) { w.update([&] { at_answerer.push_back(std::move(m)); }); });
    ASSERT_TRUE(w.wait([&] { return at_answerer.size() == 2; }));
    EXPECT_TRUE(at_answerer[0].is_text);
    EXPECT_EQ(std::string(at_answerer[0].data.begin(), at_answerer[0].data.end()), "hello");
    EXPECT_FALSE(at_answerer[1].is_text);
    EXPECT_EQ(at_answerer[1].data, bin);

    control->on_message(
        [&](DataChannelMessage m) { w.update([&] { at_offerer.push_back(std::move(m)); }); });
    ASSERT_TRUE(rcontrol->send_binary(bin).has_value());
    ASSERT_TRUE(rcontrol->send_text("{\"t\":\"ping\"}").has_value());
    ASSERT_TRUE(w.wait([&] { return at_offerer.size() == 2; }));
    EXPECT_EQ(at_offerer[0].data, bin);
    EXPECT_TRUE(at_offerer[1].is_text);

    // RTP packets arrive unchanged but for the payload type and SSRC the track owns.
    for (uint16_t i = 0; i < 20; ++i) {
        auto n = track->write(rtp_packet(uint16_t(65530 + i), 1000 + i * 3000, true, 800));
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, 812u);
    }
    ASSERT_TRUE(pair.w.wait([&] { return pair.rtp.size() >= 20; }));
    {
        std::lock_guard lk(pair.w.mu);
        for (size_t i = 0; i < 20; ++i) {
            auto& p = pair.rtp[i];
            auto want = rtp_packet(uint16_t(65530 + i), uint32_t(1000 + i * 3000), true, 800);
            want[1] = uint8_t(0x80 | track->payload_type());
            want[8] = 0x12, want[9] = 0x34, want[10] = 0xab, want[11] = 0xcd;
            EXPECT_EQ(p, want) << "packet " << i;
        }
    }
    pair.stop();
}

// Runs `body` as a coroutine on the pair's runtime and waits for it.
template <typename T>
T run_fn(Runtime& rt, std::function<asio::awaitable<T>()> body) {
    return run(rt, body());
}

TEST(WebrtcLoopback, BufferedAmountAndLowThreshold) {
    Pair pair;
    auto files = pair.offerer->create_data_channel("files").value();
    pair.negotiate();
    ASSERT_TRUE(pair.both_connected());
    auto rfiles = pair.remote("files");
    ASSERT_TRUE(rfiles);
    Waiter w;
    bool open = false, low = false;
    size_t received = 0;
    files->on_open([&] { w.update([&] { open = true; }); });
    ASSERT_TRUE(w.wait([&] { return open; }));
    rfiles->on_message([&](DataChannelMessage m) { w.update([&] { received += m.data.size(); }); });
    files->set_buffered_amount_low_threshold(64 * 1024);
    files->on_buffered_amount_low([&] { w.update([&] { low = true; }); });

    std::vector<uint8_t> chunk(64 * 1024, 0x5a);
    uint64_t peak = 0;
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(files->send_binary(chunk).has_value());
        peak = std::max(peak, files->buffered_amount());
    }
    EXPECT_GT(peak, 64u * 1024);
    EXPECT_TRUE(w.wait([&] { return low; }));
    EXPECT_TRUE(w.wait([&] { return received == 64 * chunk.size(); }));
    pair.stop();
}

// Each side announces what it takes whole (the stack hands a bigger message on cut into parts) and
// holds to what the other announced: here the answer is made to announce 16 KiB. A message over
// the limit is refused before the stack, which would close the channel for it.
TEST(WebrtcLoopback, MessageSizesAnnouncedAndHeld) {
    Pair pair;
    auto files = pair.offerer->create_data_channel("files").value();
    EXPECT_EQ(files->max_message_size(), DEFAULT_REMOTE_MAX_MESSAGE_SIZE) << "before the answer";
    const std::string ours = "a=max-message-size:" + std::to_string(LOCAL_MAX_MESSAGE_SIZE);
    auto offer = run(pair.rt, pair.offerer->create_offer()).value();
    EXPECT_NE(offer.sdp.find(ours), std::string::npos);
    ASSERT_TRUE(run(pair.rt, pair.offerer->set_local_description(offer)).has_value());
    ASSERT_TRUE(run(pair.rt, pair.answerer->set_remote_description(offer)).has_value());
    auto answer = run(pair.rt, pair.answerer->create_answer()).value();
    ASSERT_TRUE(run(pair.rt, pair.answerer->set_local_description(answer)).has_value());
    auto at = answer.sdp.find(ours);
    ASSERT_NE(at, std::string::npos);
    answer.sdp.replace(at, ours.size(), "a=max-message-size:16384");
    ASSERT_TRUE(run(pair.rt, pair.offerer->set_remote_description(answer)).has_value());
    ASSERT_TRUE(pair.both_connected());
    auto rfiles = pair.remote("files");
    ASSERT_TRUE(rfiles);
    EXPECT_EQ(files->max_message_size(), 16384u);
    EXPECT_EQ(rfiles->max_message_size(), LOCAL_MAX_MESSAGE_SIZE);

    Waiter w;
    bool open = false;
    std::vector<DataChannelMessage> here, there;
    files->on_open([&] { w.update([&] { open = true; }); });
    ASSERT_TRUE(w.wait([&] { return open; }));
    files->on_message([&](DataChannelMessage m) { w.update([&] { here.push_back(m); }); });
    rfiles->on_message([&](DataChannelMessage m) { w.update([&] { there.push_back(m); }); });
    std::vector<uint8_t> whole(LOCAL_MAX_MESSAGE_SIZE);
    for (size_t i = 0; i < whole.size(); ++i) whole[i] = uint8_t(i * 131 + (i >> 8));
    ASSERT_TRUE(files->send_binary(std::span(whole).first(16384)).has_value());
    ASSERT_TRUE(rfiles->send_binary(whole).has_value());
    ASSERT_TRUE(w.wait([&] { return here.size() + there.size() >= 2; }));
    ASSERT_EQ(here.size(), 1u) << "one message, not cut";
    EXPECT_TRUE(here[0].data == whole);
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].data.size(), 16384u);

    auto refused = files->send_binary(std::span(whole).first(16385));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "message of 16385 bytes exceeds the peer's 16384 byte limit");
    EXPECT_FALSE(rfiles->send_text(std::string(LOCAL_MAX_MESSAGE_SIZE + 1, 'y')).has_value());
    ASSERT_TRUE(files->send_text("still open").has_value());
    ASSERT_TRUE(w.wait([&] { return there.size() == 2; }));
    EXPECT_EQ(files->ready_state(), ChannelState::open);
    pair.stop();
}

TEST(WebrtcLoopback, ViewerKeyframeRequestArrivesAsFeedback) {
    Pair pair;
    auto track = pair.offerer->add_video_track({}).value();
    pair.offerer->create_data_channel("control").value();
    pair.negotiate();
    ASSERT_TRUE(pair.both_connected());
    // Packets flow until the viewer has a source to ask about.
    bool arrived = false;
    for (uint16_t seq = 1; seq < 500 && !arrived; ++seq) {
        ASSERT_TRUE(track->write(rtp_packet(seq, seq * 3000u, true, 100)).has_value());
        arrived = pair.w.wait([&] { return !pair.rtp.empty(); }, 20ms);
    }
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(pair.answerer->request_keyframe().has_value());
    bool got_pli = run_fn<bool>(pair.rt, [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < 50; ++i) {
            auto batch = co_await track->read_rtcp();
            if (!batch) co_return false;
            // The stack asks with a FIR when the answer allows it, else with a PLI.
            for (auto& p : *batch) {
                if (auto* pli = std::get_if<RtcpPli>(&p); pli && pli->media_ssrc == track->ssrc())
                    co_return true;
                if (auto* fir = std::get_if<RtcpFir>(&p);
                    fir && fir->media_ssrcs == std::vector<uint32_t>{track->ssrc()})
                    co_return true;
            }
        }
        co_return false;
    });
    EXPECT_TRUE(got_pli);
    pair.stop();
}

TEST(WebrtcLoopback, IceRestartKeepsTheConnection) {
    Pair pair;
    auto control = pair.offerer->create_data_channel("control").value();
    auto first_answer = pair.negotiate();
    ASSERT_TRUE(pair.both_connected());
    auto first_offer = pair.offerer->local_description()->sdp;
    size_t candidates_before;
    {
        std::lock_guard lk(pair.w.mu);
        candidates_before = pair.offerer_candidates.size();
    }
    auto second_answer = pair.negotiate({.ice_restart = true});
    auto second_offer = pair.offerer->local_description()->sdp;
    auto ufrag = [](const std::string& sdp) {
        auto p = sdp.find("a=ice-ufrag:");
        return sdp.substr(p, sdp.find_first_of("\r\n", p) - p);
    };
    EXPECT_NE(ufrag(first_offer), ufrag(second_offer));
    EXPECT_NE(ufrag(first_answer), ufrag(second_answer));
    // Candidates are trickled again for the fresh credentials.
    EXPECT_TRUE(pair.w.wait([&] { return pair.offerer_candidates.size() > candidates_before; }));

    auto rcontrol = pair.remote("control");
    Waiter w;
    std::vector<std::string> got;
    rcontrol->on_message([&](DataChannelMessage m) {
        w.update([&] { got.emplace_back(m.data.begin(), m.data.end()); });
    });
    ASSERT_TRUE(control->send_text("after restart").has_value());
    EXPECT_TRUE(w.wait([&] { return got.size() == 1; }));
    {
        std::lock_guard lk(pair.w.mu);
        for (auto s : pair.offerer_states) EXPECT_NE(s, PeerState::failed);
    }
    EXPECT_EQ(pair.offerer->state(), PeerState::connected);
    pair.stop();
}

TEST(WebrtcLoopback, VanishedPeerFailsAndCloseFreesEverything) {
    Pair pair;
    auto track = pair.offerer->add_video_track({}).value();
    auto control = pair.offerer->create_data_channel("control").value();
    pair.negotiate();
    ASSERT_TRUE(pair.both_connected());
    Waiter w;
    bool closed_cb = false;
    control->on_close([&] { w.update([&] { closed_cb = true; }); });

    pair.answerer->close();  // gone without a word
    EXPECT_TRUE(pair.w.wait([&] { return pair.offerer_states.back() == PeerState::failed; }, 90s));

    pair.offerer->close();
    EXPECT_TRUE(pair.w.wait([&] { return pair.offerer_states.back() == PeerState::closed; }));
    EXPECT_TRUE(w.wait([&] { return closed_cb; }));
    EXPECT_EQ(control->ready_state(), ChannelState::closed);
    EXPECT_FALSE(control->send_text("late").has_value());
    EXPECT_FALSE(track->write(rtp_packet(1, 1, true, 10)).has_value());
    auto read = run_fn<bool>(pair.rt, [&]() -> asio::awaitable<bool> {
        co_return (co_await track->read_rtcp()).has_value();
    });
    EXPECT_FALSE(read);
    EXPECT_FALSE(pair.offerer->create_data_channel("more").has_value());
    pair.stop();
}

TEST(WebrtcLoopback, AnswerRefusingVideoLeavesTheTrackUnbound) {
    Pair pair;
    auto track = pair.offerer->add_video_track({}).value();
    pair.offerer->create_data_channel("video").value();
    pair.negotiate({}, /*refuse_video=*/true);
    ASSERT_TRUE(pair.both_connected());
    EXPECT_FALSE(track->bound());
    auto n = track->write(rtp_packet(1, 1, true, 10));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);
    pair.stop();
}

uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    return s.local_endpoint().port();
}

TEST(WebrtcLoopback, FixedIcePortGoesToOnePeerAtATime) {
    Runtime rt{1, 1};
    uint16_t port = free_udp_port();
    PeerConfig cfg{.ice_servers = {}, .ice_port = port, .log_name = "fixed"};
    auto first = PeerConnection::create(rt.io().get_executor(), cfg).value();
    auto second = PeerConnection::create(rt.io().get_executor(), cfg).value();
    EXPECT_TRUE(first->uses_fixed_ice_port());
    EXPECT_FALSE(second->uses_fixed_ice_port());

    Waiter w;
    std::vector<std::string> cands;
    first->on_local_candidate(
        [&](IceCandidate c) { w.update([&] { cands.push_back(c.candidate); }); });
    first->create_data_channel("control").value();
    auto offer = run(rt, first->create_offer()).value();
    ASSERT_TRUE(run(rt, first->set_local_description(offer)).has_value());
    ASSERT_TRUE(w.wait([&] { return !cands.empty(); }));
    {
        std::lock_guard lk(w.mu);
        EXPECT_NE(cands[0].find(" " + std::to_string(port) + " typ host"), std::string::npos)
            << cands[0];
    }
    first->close();
    auto third = PeerConnection::create(rt.io().get_executor(), cfg).value();
    EXPECT_TRUE(third->uses_fixed_ice_port());
    second->close();
    third->close();
    rt.shutdown();
}

}  // namespace
}  // namespace zr::webrtc
