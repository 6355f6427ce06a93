// The stand-in service itself: other tests lean on its relay and its records.
#include <gtest/gtest.h>

#include "service/service.hpp"
#include "service/ws_client.hpp"

namespace zr::testing {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<TestService> start_service() {
    auto svc = TestService::start();
    EXPECT_TRUE(svc.has_value()) << (svc ? "" : svc.error().text());
    return std::move(*svc);
}

std::unique_ptr<WsClient> connect(const std::string& url) {
    auto c = WsClient::connect(url);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
}

std::unique_ptr<WsClient> registered_agent(TestService& svc, const std::string& id) {
    svc.add_device(id, "k-" + id);
    auto agent = connect(svc.ws_url());
    agent->send({{"t", "register"}, {"deviceId", id}, {"key", "k-" + id}});
    auto reply = agent->recv(5s);
    EXPECT_EQ(reply.value_or(json())["t"], "registered");
    return agent;
}

TEST(StandInService, RegisterChecksDeviceKey) {
    auto svc = start_service();
    svc->add_device("d1", "secret");
    svc->set_require_approval("d1", true);
    auto agent = connect(svc->ws_url());
    agent->send({{"t", "register"}, {"deviceId", "d1"}, {"key", "wrong"}});
    EXPECT_EQ(agent->recv(5s), (json{{"t", "error"}, {"message", "bad device key"}}));
    agent->send({{"t", "register"}, {"deviceId", "d1"}, {"key", "secret"}});
    EXPECT_EQ(agent->recv(5s),
              (json{{"t", "registered"}, {"deviceId", "d1"}, {"requireApproval", true}}));
    auto msgs = svc->agent_messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].device_id, "");
    EXPECT_EQ(msgs[1].device_id, "d1");
    EXPECT_EQ(msgs[1].connection, msgs[0].connection);
    EXPECT_TRUE(svc->send_to_agent("d1", {{"t", "prefs"}}));
    EXPECT_EQ(agent->recv(5s), (json{{"t", "prefs"}}));
    EXPECT_FALSE(svc->send_to_agent("nobody", {{"t", "prefs"}}));
}

TEST(StandInService, RelaysAViewerSession) {
    auto svc = start_service();
    auto agent = registered_agent(*svc, "d1");
    auto viewer = connect(svc->viewer_url());
    viewer->send({{"t", "connect"}, {"deviceId", "d1"}, {"mode", "full"}, {"res", "1280x720"}});
    auto session = viewer->recv_type("session", 5s);
    ASSERT_TRUE(session);
    std::string sid = (*session)["session"];
    auto incoming = agent->recv(5s);
    EXPECT_EQ(incoming, (json{{"t", "incoming"},
                              {"session", sid},
                              {"mode", "full"},
                              {"res", "1280x720"},
                              {"iceServers", json::array()}}));
    EXPECT_EQ(svc->sessions(), std::vector<std::string>{sid});

    agent->send({{"t", "signal"}, {"session", sid}, {"data", {{"kind", "offer"}, {"sdp", "v=0"}}}});
    EXPECT_EQ(
        viewer->recv(5s),
        (json{{"t", "signal"}, {"session", sid}, {"data", {{"kind", "offer"}, {"sdp", "v=0"}}}}));
    viewer->send({{"t", "signal"}, {"data", {{"kind", "answer"}, {"sdp", "v=1"}}}});
    EXPECT_EQ(
        agent->recv(5s),
        (json{{"t", "signal"}, {"session", sid}, {"data", {{"kind", "answer"}, {"sdp", "v=1"}}}}));

    viewer->close();
    EXPECT_EQ(agent->recv(5s),
              (json{{"t", "peer-gone"}, {"session", sid}, {"reason", "viewer left"}}));
    EXPECT_TRUE(svc->sessions().empty());
}

TEST(StandInService, ByeEndsTheViewerAndOfflineDevicesAreRefused) {
    auto svc = start_service();
    auto lonely = connect(svc->viewer_url());
    lonely->send({{"t", "connect"}, {"deviceId", "absent"}});
    EXPECT_EQ(lonely->recv(5s), (json{{"t", "error"}, {"message", "device offline"}}));
    EXPECT_TRUE(lonely->wait_closed(5s));

    auto agent = registered_agent(*svc, "d1");
    auto viewer = connect(svc->viewer_url());
    viewer->send({{"t", "connect"}, {"deviceId", "d1"}});
    std::string sid = viewer->recv_type("session", 5s).value()["session"];
    ASSERT_TRUE(agent->recv_type("incoming", 5s));
    agent->send({{"t", "bye"}, {"session", sid}});
    EXPECT_EQ(viewer->recv(5s), (json{{"t", "bye"}, {"session", sid}}));
    EXPECT_TRUE(viewer->wait_closed(5s));

    // The agent going away tells a live viewer.
    auto viewer2 = connect(svc->viewer_url());
    viewer2->send({{"t", "connect"}, {"deviceId", "d1"}});
    std::string sid2 = viewer2->recv_type("session", 5s).value()["session"];
    ASSERT_TRUE(agent->recv_type("incoming", 5s));
    svc->drop_agents();
    EXPECT_EQ(viewer2->recv(5s),
              (json{{"t", "peer-gone"}, {"session", sid2}, {"reason", "agent offline"}}));
}

TEST(StandInService, RefusesStopsAndRestartsOnTheSamePort) {
    auto svc = start_service();
    auto port = svc->port();
    svc->set_refuse_agents(true);
    EXPECT_FALSE(WsClient::connect(svc->ws_url()).has_value());
    svc->set_refuse_agents(false);
    auto agent = connect(svc->ws_url());
    svc->stop();
    EXPECT_TRUE(agent->wait_closed(5s));
    EXPECT_FALSE(WsClient::connect(svc->ws_url()).has_value());
    ASSERT_TRUE(svc->restart().has_value());
    EXPECT_EQ(svc->port(), port);
    EXPECT_TRUE(connect(svc->ws_url()) != nullptr);
    EXPECT_EQ(svc->agent_connections().size(), 2u);
}

}  // namespace
}  // namespace zr::testing
