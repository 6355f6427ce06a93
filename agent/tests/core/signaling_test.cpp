#include "core/signaling.hpp"

#include <gtest/gtest.h>

#include "service/service.hpp"
#include "support/async_test_util.hpp"

namespace zr {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::run_coro;
using testing::TestService;

struct Signaling : ::testing::Test {
    Runtime rt{2, 2};
    std::unique_ptr<TestService> svc = std::move(TestService::start().value());

    SignalingConnection connect(SignalingOptions opts = {}) {
        auto c = run_coro(rt, connect_signaling(svc->ws_url(), opts));
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
        return std::move(*c);
    }
    std::optional<ServerMsg> next(SignalingConnection& c) { return run_coro(rt, c.inbox->pop()); }
    uint64_t connection_id() {
        auto conns = svc->agent_connections();
        return conns.empty() ? 0 : conns.back().connection;
    }
};

TEST_F(Signaling, ReaderQueuesParsedMessagesAndSkipsTheRest) {
    svc->add_device("d1", "k1");
    auto c = connect();
    ASSERT_TRUE(run_coro(
        rt, signaling_send(c.writer, {{"t", "register"}, {"deviceId", "d1"}, {"key", "k1"}})));
    auto reg = next(c);
    ASSERT_TRUE(reg && reg->is<ServerMsg::Registered>());
    EXPECT_EQ(reg->get<ServerMsg::Registered>()->device_id, "d1");

    auto id = connection_id();
    svc->send_raw(id, "not json");
    svc->send_raw(id, R"({"t":"prefs","requireApproval":true})");
    svc->send_raw(id, "\x01\x02", true);
    svc->send_raw(id, "[1,2]");
    svc->send_raw(id, R"({"t":"peer-gone","session":"s1"})");
    svc->close_agent(id);

    auto prefs = next(c);
    ASSERT_TRUE(prefs && prefs->is<ServerMsg::Prefs>());
    EXPECT_EQ(prefs->get<ServerMsg::Prefs>()->require_approval, true);
    auto other = next(c);
    ASSERT_TRUE(other && other->is<ServerMsg::Other>());
    auto gone = next(c);
    ASSERT_TRUE(gone && gone->is<ServerMsg::PeerGone>());
    EXPECT_FALSE(next(c).has_value());  // the Close frame ended the reader
    EXPECT_FALSE(run_coro(rt, signaling_send(c.writer, {{"t", "x"}})).has_value());
}

TEST_F(Signaling, WireShapeOfSignalAndBye) {
    auto c = connect();
    json data;
    data["sdp"] = "v=0";
    data["kind"] = "offer";
    ASSERT_TRUE(run_coro(rt, send_signal(c.writer, "s-1", data)));
    ASSERT_TRUE(run_coro(rt, send_bye(c.writer, "s-1")));
    ASSERT_TRUE(svc->wait_message_type("bye", 5s));
    auto msgs = svc->agent_messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].raw, R"({"data":{"kind":"offer","sdp":"v=0"},"session":"s-1","t":"signal"})");
    EXPECT_EQ(msgs[1].raw, R"({"session":"s-1","t":"bye"})");
}

TEST_F(Signaling, ConcurrentSendsStayWhole) {
    auto c = connect();
    constexpr int N = 64;
    std::vector<std::future<Result<>>> sends;
    std::string big(100000, 'x');
    for (int i = 0; i < N; ++i)
        sends.push_back(
            asio::co_spawn(rt.io(), signaling_send(c.writer, {{"t", "n"}, {"i", i}, {"pad", big}}),
                           asio::use_future));
    for (auto& f : sends) EXPECT_TRUE(f.get().has_value());
    ASSERT_TRUE(svc->wait_agent_message([](auto&) { return true; }, 5s, N - 1));
    std::set<int> seen;
    for (auto& m : svc->agent_messages()) {
        ASSERT_TRUE(m.msg.is_object()) << m.raw.substr(0, 80);
        EXPECT_EQ(m.msg["pad"], big);
        seen.insert(m.msg["i"].get<int>());
    }
    EXPECT_EQ(seen.size(), size_t(N));
}

TEST_F(Signaling, RefusesSchemesAndCleartextToOtherHosts) {
    struct Case {
        std::string url;
        std::string text;
    } cases[] = {
        {"http://127.0.0.1:1/ws", "unsupported URL scheme 'http'"},
        {"ws://192.0.2.1/ws", "refusing ws:// to 192.0.2.1"},
        {"ws://example.com/ws", "refusing ws:// to example.com"},
        {"nonsense", "is not a URL"},
    };
    for (const auto& c : cases) {
        auto r = run_coro(rt, connect_signaling(c.url));
        ASSERT_FALSE(r.has_value()) << c.url;
        EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    }
    // Upper-case scheme and the name localhost are fine.
    auto ok =
        run_coro(rt, connect_signaling("WS://localhost:" + std::to_string(svc->port()) + "/ws"));
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().text());
}

TEST_F(Signaling, PingsKeepAHealthyConnectionAndDetectASilentOne) {
    auto c = connect({.ping_interval = 100ms});
    std::this_thread::sleep_for(700ms);  // several answered pings
    EXPECT_FALSE(c.inbox->closed());
    auto t0 = std::chrono::steady_clock::now();
    svc->set_silent(true);
    EXPECT_FALSE(next(c).has_value());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 90ms);  // a ping sent just before the silence may already be unanswered
    EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace zr
