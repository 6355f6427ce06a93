#include "session/viewer_messages.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "video/pipeline_control.hpp"

namespace zr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct FakeChannel {
    ChannelReady state = ChannelReady::connecting;
    std::vector<std::string> sent;
    bool fail_sends = false;
    TextChannel io() {
        return {[this] { return state; },
                [this](std::string_view t) -> Result<void> {
                    if (state != ChannelReady::open || fail_sends) return fail("channel not open");
                    sent.emplace_back(t);
                    return {};
                }};
    }
};

// Runs the context until `done` or the deadline.
void run_until(asio::io_context& io, std::function<bool()> done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_for(10ms);
}

TEST(ViewerMessages, ExactJson) {
    EXPECT_EQ(to_compact(chat_message("say \"hi\" \\ ünï")),
              R"({"from":"host","t":"chat","text":"say \"hi\" \\ ünï"})");
    EXPECT_EQ(to_compact(capstate_message(true, false)),
              R"({"capturing":true,"locked":false,"t":"capstate"})");

    HealthFigures f;
    f.at_ms = 1234;
    f.callback_dropped = 1;
    f.capturing = true;
    f.dropped = 2;
    f.frames = 300;
    f.no_key = 3;
    f.received = 290;
    f.sent = 280;
    f.shed = 4;
    f.buffered_bytes = 5000;
    f.carry_bps = 3'000'000;
    f.clean_bps = 2'000'000;
    f.profile = "crisp-text";
    f.bitrate_bps = 2'500'000;
    f.fps = 30;
    f.tier = 1;
    f.tier_name = "1080p";
    EXPECT_EQ(
        to_compact(health_message(f, 1, "rtp")),
        R"({"atMs":1234,"auto":true,"capture":{"callbackDropped":1,"capturing":true,"dropped":2,)"
        R"("frames":300,"locked":false},"delivery":{"noKey":3,"received":290,"sent":280,"shed":4},)"
        R"("network":{"bufferedBytes":5000,"carryBps":3000000,"cleanBps":2000000,"lossQ8":null,)"
        R"("rembBps":null},"profile":"crisp-text","seq":1,"t":"health","target":{"bitrateBps":2500000,)"
        R"("fps":30,"tier":1,"tierName":"1080p"},"transport":"rtp"})");
    f.loss_q8 = 40;
    f.remb_bps = 800'000;
    auto j = health_message(f, 7, "sctp");
    EXPECT_EQ(j["network"]["lossQ8"], 40);
    EXPECT_EQ(j["network"]["rembBps"], 800000);
}

TEST(ViewerMessages, TransportFollowsPathState) {
    RtpPathState p;
    EXPECT_EQ(transport_name(nullptr), "sctp");
    std::pair<RtpPath, std::string_view> table[] = {{RtpPath::awaiting_answer, "awaiting-answer"},
                                                    {RtpPath::rtp_trial, "probing-rtp"},
                                                    {RtpPath::rtp, "rtp"},
                                                    {RtpPath::data_channel, "sctp"}};
    for (auto& [state, word] : table) {
        p.set(state);
        EXPECT_EQ(transport_name(&p), word);
    }
}

TEST(ViewerMessages, ChatWaitsForTheChannelAndSkipsAheadOnLag) {
    asio::io_context io;
    auto chat = Broadcast<std::string>::create(32);
    FakeChannel ch;
    asio::co_spawn(io, chat_forwarder(chat->subscribe(), ch.io()), asio::detached);
    chat->publish("early");
    io.run_for(120ms);
    EXPECT_TRUE(ch.sent.empty());
    ch.state = ChannelReady::open;
    run_until(
        io, [&] { return ch.sent.size() == 1; }, 2s);
    ASSERT_EQ(ch.sent.size(), 1u);
    EXPECT_EQ(ch.sent[0], R"({"from":"host","t":"chat","text":"early"})");
    // Forty lines at once overrun the ring: the oldest are lost, the rest still arrive.
    for (int i = 0; i < 40; ++i) chat->publish("line " + std::to_string(i));
    run_until(
        io, [&] { return ch.sent.size() == 33; }, 2s);
    ASSERT_EQ(ch.sent.size(), 33u);
    EXPECT_EQ(ch.sent[1], R"({"from":"host","t":"chat","text":"line 8"})");
    EXPECT_EQ(ch.sent.back(), R"({"from":"host","t":"chat","text":"line 39"})");
    chat->close();
    run_until(
        io, [&] { return io.stopped(); }, 2s);
    EXPECT_TRUE(io.stopped());  // the task ended with the broadcast
}

TEST(ViewerMessages, CapstateOnOpenAndOnChangeOnly) {
    asio::io_context io;
    FakeChannel ch;
    std::pair<bool, bool> flags{true, false};
    asio::co_spawn(io, capture_state_reporter([&] { return flags; }, ch.io()), asio::detached);
    io.run_for(100ms);
    EXPECT_TRUE(ch.sent.empty());  // not before the channel opens
    ch.state = ChannelReady::open;
    run_until(
        io, [&] { return !ch.sent.empty(); }, 2s);
    io.run_for(1600ms);
    ASSERT_EQ(ch.sent.size(), 1u);
    EXPECT_EQ(ch.sent[0], R"({"capturing":true,"locked":false,"t":"capstate"})");
    flags = {false, true};
    run_until(
        io, [&] { return ch.sent.size() == 2; }, 2s);
    ASSERT_EQ(ch.sent.size(), 2u);
    EXPECT_EQ(ch.sent[1], R"({"capturing":false,"locked":true,"t":"capstate"})");
    ch.state = ChannelReady::closed;
    run_until(
        io, [&] { return io.stopped(); }, 2s);
    EXPECT_TRUE(io.stopped());
}

TEST(ViewerMessages, HealthCountsFromOneWhileOpen) {
    asio::io_context io;
    FakeChannel ch;
    auto path = std::make_shared<RtpPathState>();
    path->set(RtpPath::rtp);
    asio::co_spawn(io,
                   health_reporter(
                       ch.io(), [] { return HealthFigures{}; }, path),
                   asio::detached);
    io.run_for(1200ms);
    EXPECT_TRUE(ch.sent.empty());
    ch.state = ChannelReady::open;
    run_until(
        io, [&] { return ch.sent.size() == 2; }, 3s);
    ASSERT_EQ(ch.sent.size(), 2u);
    auto first = parse_json(ch.sent[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["seq"], 1);
    EXPECT_EQ((*first)["transport"], "rtp");
    // A failed send while open loses one report; the count goes on.
    ch.fail_sends = true;
    io.run_for(1500ms);
    ch.fail_sends = false;
    run_until(
        io, [&] { return ch.sent.size() == 3; }, 3s);
    ASSERT_EQ(ch.sent.size(), 3u);
    EXPECT_EQ((*parse_json(ch.sent[2]))["seq"], 4);
    ch.state = ChannelReady::closed;
    run_until(
        io, [&] { return io.stopped(); }, 3s);
    EXPECT_TRUE(io.stopped());
}

TEST(ViewerMessages, HealthFiguresFromTheControlRecord) {
    auto c = make_pipeline_control(2'073'600, false);
    c->rate().tier = 3;
    c->rate().tier_floor = 1;
    c->rate().starve_steps = 2;
    c->rate().tier_ceiling = 2;
    c->rate().quality_profile = 7;
    auto f = read_health_figures(*c);
    EXPECT_EQ(f.tier, 2u);
    EXPECT_EQ(f.tier_name, "1440p");
    EXPECT_EQ(f.profile, "balanced");
    EXPECT_FALSE(f.remb_bps);
    EXPECT_FALSE(f.loss_q8);
    c->rate().tier = 0;
    c->rate().tier_floor = 2;
    c->rate().starve_steps = 0;
    c->rate().tier_ceiling = 3;
    EXPECT_EQ(read_health_figures(*c).tier, 2u);

    auto a = register_rtp_viewer(c, "a"), b = register_rtp_viewer(c, "b");
    store_viewer_remb(*c, "a", 2'000'000);
    store_viewer_remb(*c, "b", 800'000);
    store_viewer_loss(*c, "a", 12);
    f = read_health_figures(*c);
    EXPECT_EQ(f.remb_bps, 800'000u);
    EXPECT_EQ(f.loss_q8, 12);
}

}  // namespace
}  // namespace zr
