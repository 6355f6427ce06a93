// Viewer sessions of the real agent: the stand-in service relays, the test viewer answers.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/enrolled.hpp"

namespace zr::test {
namespace {

using namespace std::chrono_literals;
using testing::ViewerRecord;

TEST(SessionRun, ScreenSessionOverRtpThenPeerGoneEndsIt) {
    RunningAgent a(RunningAgent::Env{{"ZR_LOCK_ON_DISCONNECT", "1"}});
    auto v = a.join(json::array({"view", "control", "clipboard", "files", "audio", "unattended"}));
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->wait(connected, 20s)) << a.agent->out();
    auto r = v->record();
    ASSERT_FALSE(r.offers.empty());
    EXPECT_NE(r.offers[0].find("m=video"), std::string::npos);
    EXPECT_NE(r.offers[0].find("packetization-mode=1"), std::string::npos);
    EXPECT_NE(r.offers[0].find("profile-level-id=640033"), std::string::npos);
    ASSERT_TRUE(v->wait([](const ViewerRecord& r) { return r.channels.size() >= 5; }, 10s));
    auto labels = v->record().channels;  // in arrival order, which the agent does not set
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"audio", "control", "files", "input", "video"}));

    ASSERT_TRUE(v->wait([](const ViewerRecord& r) { return hello_of(r).is_object(); }, 10s));
    json hello = hello_of(v->record());
    EXPECT_EQ(hello["capabilities"]["control"], true);
    EXPECT_EQ(hello["features"]["rtpH264"], true);
    EXPECT_EQ(hello["monitor"], 0);
    ASSERT_TRUE(hello["monitors"].is_array()) << hello.dump();
    EXPECT_FALSE(hello["monitors"].empty()) << hello.dump();

    // The screen arrives over RTP and decodes.
    ASSERT_TRUE(
        v->wait([](const ViewerRecord& r) { return r.rtp_keyframes >= 1 && r.decoded >= 1; }, 20s))
        << a.agent->out();
    r = v->record();
    EXPECT_EQ(r.piece_frames, 0u);
    EXPECT_GT(r.width, 0);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();

    v->leave();
    ASSERT_TRUE(a.agent->wait_line_containing("peer gone: " + v->session(), 10s));
    ASSERT_TRUE(a.agent->wait_line_containing("locking this computer: a viewer disconnected", 10s));
    // The lock went through the stand-in loginctl.
    ASSERT_TRUE(a.agent->wait_line_containing("power action: lock", 10s));
    auto locked = [&] {
        for (auto& c : a.home.stand_in_calls())
            if (c == std::vector<std::string>{"loginctl", "lock-session"}) return true;
        return false;
    };
    for (int i = 0; i < 100 && !locked(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(locked()) << a.agent->out();
    auto receipt = a.receipt();
    EXPECT_NE(receipt.find("They viewed the screen"), std::string::npos) << receipt;
}

TEST(SessionRun, DataChannelVideoWhenRtpIsSwitchedOff) {
    RunningAgent a(RunningAgent::Env{{"ZR_SCTP_VIDEO", "1"}});
    auto v = a.join(json::array({"view", "unattended"}));
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->wait(
        [](const ViewerRecord& r) { return r.piece_keyframes >= 1 && r.decoded >= 1; }, 20s))
        << a.agent->out();
    // Health reports name the data channel as the path from the first on.
    ASSERT_TRUE(
        v->wait([](const ViewerRecord& r) { return !control_messages(r, "health").empty(); }, 10s));
    auto r = v->record();
    for (auto& h : control_messages(r, "health")) EXPECT_EQ(h["transport"], "sctp") << h.dump();
    EXPECT_EQ(r.rtp_packets, 0u);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
}

TEST(SessionRun, ApprovalLinesDecide) {
    RunningAgent a(RunningAgent::Env{{"ZR_REQUIRE_APPROVAL", "1"}});
    auto yes = a.join(json::array({"view", "unattended"}));
    ASSERT_TRUE(yes);
    ASSERT_TRUE(a.agent->wait_line(
        [&](const std::string& l) { return l == "ZR_APPROVAL_REQUEST " + yes->session(); }, 10s));
    EXPECT_TRUE(yes->record().offers.empty());
    a.agent->write_stdin("ZR_APPROVE " + yes->session() + "\n");
    EXPECT_TRUE(yes->wait(connected, 20s)) << a.agent->out();

    auto no = a.join(json::array({"view", "unattended"}));
    ASSERT_TRUE(no);
    ASSERT_TRUE(a.agent->wait_line(
        [&](const std::string& l) { return l == "ZR_APPROVAL_REQUEST " + no->session(); }, 10s));
    a.agent->write_stdin("ZR_DENY " + no->session() + "\n");
    EXPECT_TRUE(no->wait(
        [](const ViewerRecord& r) {
            for (auto& m : r.service_messages)
                if (m.value("t", "") == "bye") return true;
            return r.service_closed;
        },
        10s));
    EXPECT_TRUE(no->record().offers.empty());
}

}  // namespace
}  // namespace zr::test
