// Live sessions of the real agent seen from the viewer: RTP packets as they arrive, the
// messages of the control channel, the roads by which a session ends, and ICE restart.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>

#include "support/enrolled.hpp"

namespace zr::test {
namespace {

using namespace std::chrono_literals;
using testing::ViewerRecord;

const json SCREEN_CAPS = json::array({"view", "control", "unattended"});

// The value of the first "a=<attr>:" line of the offer's first section that has one.
std::string sdp_attribute(const std::string& sdp, const std::string& attr) {
    std::istringstream in(sdp);
    std::string line, prefix = "a=" + attr + ":";
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return "";
}

// The first payload type of the offer's video section.
int offered_video_payload_type(const std::string& sdp) {
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("m=video ")) continue;
        std::istringstream words(line);
        std::string m, port, proto;
        int pt = -1;
        words >> m >> port >> proto >> pt;
        return pt;
    }
    return -1;
}

struct RtpHeader {
    int version, payload_type;
    bool marker;
    uint16_t seq;
    uint32_t timestamp, ssrc;
};

RtpHeader rtp_header(const std::vector<uint8_t>& p) {
    EXPECT_GE(p.size(), 12u);
    if (p.size() < 12) return {};
    auto u32 = [&](size_t i) {
        return uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3];
    };
    return RtpHeader{p[0] >> 6, p[1] & 0x7f, (p[1] & 0x80) != 0, uint16_t(p[2] << 8 | p[3]),
                     u32(4),    u32(8)};
}

std::string short_id(const std::string& session) {
    return session.substr(0, 8);
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST(SessionVideo, RtpPacketsFrameByFrameAndKeyframeOnRequest) {
    RunningAgent a;
    auto v = a.join(SCREEN_CAPS);
    ASSERT_TRUE(v);
    ASSERT_TRUE(
        v->wait([](const ViewerRecord& r) { return r.rtp_frames >= 3 && r.decoded >= 1; }, 20s))
        << a.agent->out();
    ASSERT_TRUE(a.agent->wait_line_containing(
        "session " + short_id(v->session()) +
            ": complete first RTP keyframe accepted; RTP video selected",
        10s));

    auto r = v->record();
    ASSERT_FALSE(r.offers.empty());
    int pt = offered_video_payload_type(r.offers[0]);
    ASSERT_GE(pt, 96) << r.offers[0];
    ASSERT_GE(r.first_rtp.size(), 2u);

    auto first = rtp_header(r.first_rtp[0]);
    size_t frame_ends = 0;
    for (size_t i = 0; i < r.first_rtp.size(); ++i) {
        auto h = rtp_header(r.first_rtp[i]);
        EXPECT_EQ(h.version, 2) << i;
        EXPECT_EQ(h.payload_type, pt) << i;
        EXPECT_EQ(h.ssrc, first.ssrc) << i;
        EXPECT_EQ(h.seq, uint16_t(first.seq + i)) << i;
        if (i + 1 == r.first_rtp.size())
            break;  // the next packet, which tells where the frame ends, was not kept
        auto next = rtp_header(r.first_rtp[i + 1]);
        if (next.timestamp == h.timestamp) {
            EXPECT_FALSE(h.marker) << "marker inside a frame at packet " << i;
            continue;
        }
        ++frame_ends;
        EXPECT_TRUE(h.marker) << "no marker on the last packet of a frame at packet " << i;
        // 90 kHz: the next frame follows by a positive step of well under ten seconds.
        auto step = int32_t(next.timestamp - h.timestamp);
        EXPECT_GT(step, 0) << i;
        EXPECT_LT(step, 10 * 90'000) << i;
    }
    EXPECT_GE(frame_ends, 1u);

    // Health reports name the path the video took.
    ASSERT_TRUE(v->wait(
        [](const ViewerRecord& r) {
            for (auto& h : control_messages(r, "health"))
                if (h["transport"] == "rtp") return true;
            return false;
        },
        10s));

    auto keyframes = v->record().rtp_keyframes;
    ASSERT_TRUE(v->request_keyframe());
    EXPECT_TRUE(v->wait([&](const ViewerRecord& r) { return r.rtp_keyframes > keyframes; }, 10s))
        << a.agent->out();
    r = v->record();
    EXPECT_EQ(r.rtp_incomplete, 0u);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
}

TEST(SessionVideo, HostChatCaptureStateAndHealthOnControl) {
    RunningAgent a;
    auto v = a.join(SCREEN_CAPS);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->wait_channel_open("control", 20s)) << a.agent->out();

    // Capture state comes once the channel is open.
    ASSERT_TRUE(v->wait(
        [](const ViewerRecord& r) { return !control_messages(r, "capstate").empty(); }, 5s));
    auto cap = control_messages(v->record(), "capstate").front();
    EXPECT_TRUE(cap["capturing"].is_boolean()) << cap.dump();
    EXPECT_TRUE(cap["locked"].is_boolean()) << cap.dump();
    EXPECT_EQ(cap.size(), 3u) << cap.dump();

    // Quotes, backslashes and non-ASCII text pass unchanged; a payload without text is dropped.
    const std::string text = "on my way \"now\" \\ caf\xC3\xA9";
    json line = {{"text", text}};
    ASSERT_TRUE(a.agent->write_stdin("ZR_CHAT_SEND {\"note\":1}\n"));
    ASSERT_TRUE(a.agent->write_stdin("ZR_CHAT_SEND " + to_compact(line) + "\n"));
    ASSERT_TRUE(
        v->wait([](const ViewerRecord& r) { return !control_messages(r, "chat").empty(); }, 10s));
    auto chats = control_messages(v->record(), "chat");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0], (json{{"from", "host"}, {"t", "chat"}, {"text", text}}));

    // Health: numbered from 1, about a second apart, with every group of figures.
    ASSERT_TRUE(v->wait(
        [](const ViewerRecord& r) { return control_messages(r, "health").size() >= 3; }, 10s));
    auto health = control_messages(v->record(), "health");
    for (size_t i = 0; i < health.size(); ++i) {
        auto& h = health[i];
        EXPECT_EQ(h["seq"], i + 1) << h.dump();
        for (auto key :
             {"atMs", "auto", "capture", "delivery", "network", "profile", "target", "transport"})
            EXPECT_TRUE(h.contains(key)) << key << " missing: " << h.dump();
        EXPECT_TRUE(h["capture"]["frames"].is_number_unsigned()) << h.dump();
        EXPECT_TRUE(h["delivery"]["sent"].is_number_unsigned()) << h.dump();
        EXPECT_TRUE(h["target"]["bitrateBps"].is_number_unsigned()) << h.dump();
        EXPECT_TRUE(h["network"].contains("rembBps")) << h.dump();
        EXPECT_EQ(h["profile"], "balanced");
        if (i > 0) {
            auto gap = h["atMs"].get<int64_t>() - health[i - 1]["atMs"].get<int64_t>();
            EXPECT_GE(gap, 900) << h.dump();
            EXPECT_LT(gap, 5000) << h.dump();
        }
    }
    // A word from the viewer tunes the pipeline this session watches: the next reports say so.
    ASSERT_TRUE(v->send_text("control", R"({"t":"quality-profile","profile":"crisp-text"})"));
    EXPECT_TRUE(v->wait(
        [](const ViewerRecord& r) {
            auto h = control_messages(r, "health");
            return !h.empty() && h.back()["profile"] == "crisp-text";
        },
        10s))
        << control_messages(v->record(), "health").back().dump();

    // A second state is fine when capture started after the channel opened; a repeat is not.
    auto states = control_messages(v->record(), "capstate");
    for (size_t i = 1; i < states.size(); ++i)
        EXPECT_NE(states[i], states[i - 1])
            << "capture state repeated without a change: " << json(states).dump();
    EXPECT_EQ(states.back(), (json{{"capturing", true}, {"locked", false}, {"t", "capstate"}}))
        << json(states).dump();
}

// Each road ends the session once: the peer connection closes, one receipt paragraph is
// written, and the computer locks once (the lock comes after the receipt).
void expect_ended_once(RunningAgent& a, const std::string& session) {
    ASSERT_TRUE(a.agent->wait_line_containing(
        "session " + short_id(session) + ": peer connection state -> closed", 60s))
        << a.agent->out();
    ASSERT_TRUE(a.agent->wait_line_containing("locking this computer: a viewer disconnected", 10s))
        << a.agent->out();
    EXPECT_EQ(count_of(a.agent->out(), "locking this computer"), 1u);
    auto receipt = a.receipt();
    EXPECT_EQ(count_of(receipt, "Someone connected to this computer"), 1u) << receipt;
}

TEST(SessionVideo, VanishedViewerEndsTheSessionAndLocks) {
    RunningAgent a(RunningAgent::Env{{"ZR_LOCK_ON_DISCONNECT", "1"}});
    auto v = a.join(SCREEN_CAPS);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->wait([](const ViewerRecord& r) { return r.decoded >= 1; }, 20s))
        << a.agent->out();
    v->vanish();
    expect_ended_once(a, v->session());
}

// ZR_END_SESSION from the desktop app ends every live session, and each viewer learns it from
// its channels at once (not from the relay, which the test viewer does not act on).
TEST(SessionVideo, HostEndEndsEverySessionAndTheViewersSeeTheirChannelsClose) {
    RunningAgent a;
    std::vector<std::shared_ptr<testing::TestViewer>> viewers = {a.join(SCREEN_CAPS),
                                                                 a.join(SCREEN_CAPS)};
    // View and control: "video", "input" and "control".
    const size_t channels = 3;
    for (auto& v : viewers) {
        ASSERT_TRUE(v);
        ASSERT_TRUE(
            v->wait([&](const ViewerRecord& r) { return r.open_channels.size() == channels; }, 30s))
            << a.agent->out();
    }
    ASSERT_TRUE(a.agent->write_stdin("ZR_END_SESSION\n"));
    for (auto& v : viewers) {
        EXPECT_TRUE(a.agent->wait_line_containing(
            "session " + short_id(v->session()) + ": ended by host", 20s))
            << a.agent->out();
        // Well under the 20 s a peer takes to notice a connection that just stopped.
        EXPECT_TRUE(v->wait(
            [&](const ViewerRecord& r) { return r.closed_channels.size() == channels; }, 3s))
            << v->record().closed_channels.size() << " channels closed";
    }
    EXPECT_EQ(count_of(a.agent->out(), ": ended by host"), 2u);
}

// The ports of the candidates the agent sent for one session.
std::set<uint16_t> candidate_ports(const ViewerRecord& r) {
    std::set<uint16_t> ports;
    for (const auto& s : r.signals_in) {
        if (s.value("kind", "") != "ice" || !s.contains("candidate")) continue;
        std::istringstream words(s["candidate"].get<std::string>());
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() >= 6) ports.insert(uint16_t(std::stoul(w[5])));
    }
    return ports;
}

// With ZR_ICE_MUX=1 the first session gathers on the fixed port; a second one at the same
// time cannot share it and gathers on ports of its own.
uint16_t free_udp_port() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io,
                                   boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
    return s.local_endpoint().port();
}

TEST(SessionVideo, IceMuxGivesTheFixedPortToTheFirstSession) {
    const uint16_t port = free_udp_port();
    RunningAgent a(RunningAgent::Env{{"ZR_ICE_MUX", "1"}, {"ZR_ICE_PORT", std::to_string(port)}});
    auto first = a.join(SCREEN_CAPS);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait([](const ViewerRecord& r) { return r.decoded >= 1; }, 30s))
        << a.agent->out();
    EXPECT_TRUE(candidate_ports(first->record()).contains(port)) << a.agent->out();
    auto second = a.join(SCREEN_CAPS);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->wait([](const ViewerRecord& r) { return r.decoded >= 1; }, 30s))
        << a.agent->out();
    auto ports = candidate_ports(second->record());
    EXPECT_FALSE(ports.empty());
    EXPECT_FALSE(ports.contains(port));
}

// The first session on the fixed ICE port asks the router to forward it, unless ZR_NO_PORTMAP
// holds any text (the empty one included); a value that is not text counts as unset.
TEST(SessionVideo, NoPortmapSwitchTurnsOffTheMappingOfTheMuxPort) {
    for (std::optional<std::string> v :
         {std::optional<std::string>(""), std::optional<std::string>("0"),
          std::optional<std::string>("\xff"), std::optional<std::string>()}) {
        const bool off = v && *v != "\xff";
        const std::string name = v ? "\"" + *v + "\"" : "unset";
        RunningAgent a(RunningAgent::Env{{"ZR_ICE_MUX", "1"},
                                         {"ZR_ICE_PORT", std::to_string(free_udp_port())},
                                         {"ZR_NO_PORTMAP", v},
                                         {"SPDLOG_LEVEL", "info,zr_agent::portmap=debug"}});
        auto viewer = a.join(SCREEN_CAPS);
        ASSERT_TRUE(viewer);
        auto line = a.agent->wait_line_containing("portmap: ", 30s);
        ASSERT_TRUE(line) << name << "\n" << a.agent->out();
        EXPECT_EQ(line->find("disabled by ZR_NO_PORTMAP") != std::string::npos, off)
            << *line << " for " << name;
    }
}

TEST(SessionVideo, SignalingOutageEndsTheSession) {
    RunningAgent a(RunningAgent::Env{{"ZR_LOCK_ON_DISCONNECT", "1"}});
    auto v = a.join(SCREEN_CAPS);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->wait([](const ViewerRecord& r) { return r.decoded >= 1; }, 20s))
        << a.agent->out();
    a.svc->stop();
    ASSERT_TRUE(a.agent->wait_line_containing("signaling connection lost", 20s)) << a.agent->out();
    expect_ended_once(a, v->session());
}

TEST(SessionVideo, TwoIceRestartRequestsAndTheSessionGoesOn) {
    RunningAgent a(RunningAgent::Env{{"SPDLOG_LEVEL", "info,zr_agent::webrtc_peer=debug"}});
    auto v = a.join(SCREEN_CAPS);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->wait([](const ViewerRecord& r) { return r.decoded >= 1; }, 20s))
        << a.agent->out();
    ASSERT_TRUE(v->wait_channel_open("control", 10s));

    json restart = {{"t", "ice-restart"}};
    ASSERT_TRUE(v->send_json("control", restart));
    ASSERT_TRUE(v->send_json("control", restart));
    const std::string issued_line =
        "session " + short_id(v->session()) + ": issued same-session ICE restart offer";
    const std::string coalesced_line =
        "session " + short_id(v->session()) + ": coalescing duplicate ICE restart request";
    // The second request joins the first while it runs (logged before or after the first offer);
    // one that comes after the first finished is a restart of its own.
    size_t issued = 0, coalesced = 0, from = 0;
    while (issued + coalesced < 2) {
        auto line = a.agent->wait_line(
            [&](const std::string& l) {
                return l.find(issued_line) != std::string::npos ||
                       l.find(coalesced_line) != std::string::npos;
            },
            20s, Stream::out, from);
        ASSERT_TRUE(line) << a.agent->out();
        (line->find(issued_line) != std::string::npos ? issued : coalesced) += 1;
        auto lines = a.agent->out_lines();
        while (from < lines.size() && lines[from] != *line) ++from;
        ++from;
    }
    ASSERT_GE(issued, 1u);
    ASSERT_TRUE(
        v->wait([&](const ViewerRecord& r) { return r.answers.size() >= 1 + issued; }, 10s));

    auto r = v->record();
    ASSERT_EQ(r.offers.size(), 1 + issued);
    EXPECT_NE(sdp_attribute(r.offers[1], "ice-ufrag"), sdp_attribute(r.offers[0], "ice-ufrag"));
    EXPECT_NE(sdp_attribute(r.offers[1], "ice-pwd"), sdp_attribute(r.offers[0], "ice-pwd"));
    size_t restarts = 0;
    for (auto& s : r.signals_in)
        if (s.value("kind", "") == "offer" && s.value("iceRestart", false)) ++restarts;
    EXPECT_EQ(restarts, issued);

    // More pictures arrive after the restart, on the same session.
    auto decoded = r.decoded;
    EXPECT_TRUE(v->wait(
        [&](const ViewerRecord& r) { return r.decoded >= decoded + 5 && connected(r); }, 20s))
        << a.agent->out();
    // Packets in flight while the new path is checked can be lost: a picture whose reference
    // went with them fails to decode (state 0x2: reference lost) until the next keyframe. Nothing
    // else may go wrong.
    for (const auto& e : v->record().errors) EXPECT_EQ(e, "H.264 decoding failed (state 0x2)");
}

}  // namespace
}  // namespace zr::test
