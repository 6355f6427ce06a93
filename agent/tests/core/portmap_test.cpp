#include "core/portmap.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "roof/netcheck.hpp"
#include "stand_in_gateway.hpp"
#include "util/runtime.hpp"

namespace zr {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

GatewayRoute route_to(const testing::StandInGateway& gw) {
    GatewayRoute r;
    r.lan_probe = [] { return ip::make_address_v4("192.168.1.20"); };
    r.root_description_url = gw.root_url();
    r.discovery_timeout = 2s;
    r.external_timeout = 300ms;
    r.mapping_timeout = 300ms;
    return r;
}

TEST(Portmap, MappingRequestCarriesTheAgreedFields) {
    testing::StandInGateway gw;
    auto m = try_port_mapping(51820, route_to(gw));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->external_port, 51820);
    EXPECT_EQ(m->local_port, 51820);
    EXPECT_EQ(external_address_text(*m), "203.0.113.7");
    auto adds = gw.add_requests();
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].external_port, "51820");
    EXPECT_EQ(adds[0].internal_port, "51820");
    EXPECT_EQ(adds[0].internal_client, "192.168.1.20");
    EXPECT_EQ(adds[0].protocol, "UDP");
    EXPECT_EQ(adds[0].lease, "7200");
    EXPECT_EQ(adds[0].description, "Vemto remote access");
}

TEST(Portmap, AttemptFailures) {
    struct Case {
        const char* name;
        std::function<void(testing::StandInGateway&, GatewayRoute&)> setup;
        std::string error;
        size_t adds;
    } cases[] = {
        {"no LAN address",
         [](auto&, auto& r) { r.lan_probe = [] { return std::optional<ip::address_v4>(); }; },
         "could not work out this machine's LAN address", 0},
        {"carrier-grade NAT", [](auto& g, auto&) { g.external_ip = "100.72.1.5"; },
         "router's own address is 100.72.1.5, which is itself private \xE2\x80\x94 this connection "
         "is "
         "behind carrier-grade NAT, so a port mapping on it would not be reachable from outside",
         0},
        {"refused", [](auto& g, auto&) { g.mapping_fault = 718; },
         "router refused the mapping: ", 1},
        {"no answer to the mapping", [](auto& g, auto&) { g.withhold_mapping = true; },
         "router did not answer the mapping request", 1},
        {"unreadable description",
         [](auto& g, auto& r) { r.root_description_url = g.root_url() + "-missing"; },
         "router discovery failed: ", 0},
    };
    for (auto& c : cases) {
        testing::StandInGateway gw;
        auto r = route_to(gw);
        c.setup(gw, r);
        auto m = try_port_mapping(51820, r);
        ASSERT_FALSE(m) << c.name;
        EXPECT_TRUE(m.error().text().starts_with(c.error)) << c.name << ": " << m.error().text();
        EXPECT_EQ(gw.add_requests().size(), c.adds) << c.name;
    }
}

TEST(Portmap, PublicAndUnknownExternalAddressesStillMap) {
    for (std::string ext : {"100.128.0.1", "0.0.0.0", ""}) {
        testing::StandInGateway gw;
        gw.external_ip = ext;
        auto m = try_port_mapping(4000, route_to(gw));
        ASSERT_TRUE(m) << ext << ": " << m.error().text();
        EXPECT_EQ(external_address_text(*m), ext.empty() ? "<router won't say>" : ext);
    }
    testing::StandInGateway slow;
    slow.withhold_external = true;
    auto m = try_port_mapping(4000, route_to(slow));
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->external_address);
    EXPECT_EQ(slow.add_requests().size(), 1u);
}

TEST(Portmap, PrivateRanges) {
    for (auto a : {"10.1.2.3", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.0.1",
                   "169.254.3.3", "100.64.0.1", "100.127.255.255", "::1", "fc00::1", "fdff::2"})
        EXPECT_TRUE(is_private_address(ip::make_address(a))) << a;
    for (auto a : {"100.128.0.1", "172.32.0.1", "0.0.0.0", "8.8.8.8", "2001:db8::1", "fe80::1"})
        EXPECT_FALSE(is_private_address(ip::make_address(a))) << a;
}

TEST(Portmap, BackgroundTaskRenewsUntilStoppedAndTheLeaseLapsesAfter) {
    testing::StandInGateway gw;
    Runtime rt(2, 2);
    auto done = boost::asio::co_spawn(rt.io(), portmap_task(51820, route_to(gw), 50ms, 3u),
                                      boost::asio::use_future);
    done.get();
    auto adds = gw.add_requests();
    ASSERT_EQ(adds.size(), 3u);
    for (auto& a : adds) EXPECT_EQ(a.lease, "7200");
    auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(gw.live_mappings(now).size(), 1u);
    // Nobody removes it: once no longer renewed it lapses with its lease.
    EXPECT_TRUE(gw.live_mappings(now + 7201s).empty());
}

// The port line is out before the router is asked: the attempt may take seconds.
TEST(Netcheck, HeaderAndPortLineComeBeforeTheRouterAttempt) {
    testing::StandInGateway gw;
    std::vector<std::pair<std::string, int>> parts;  // text, router requests seen by then
    netcheck_report_to(
        [&](std::string_view p) { parts.emplace_back(std::string(p), gw.external_requests()); }, 0,
        route_to(gw));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].first, "Vemto network check\n  udp/0            available\n");
    EXPECT_EQ(parts[0].second, 0);
    EXPECT_EQ(parts[1].second, 1);
    EXPECT_TRUE(parts[1].first.starts_with("  router port mapping  YES\n")) << parts[1].first;
}

TEST(Netcheck, ReportForms) {
    {
        testing::StandInGateway gw;
        EXPECT_EQ(netcheck_report(0, route_to(gw)),
                  "Vemto network check\n"
                  "  udp/0            available\n"
                  "  router port mapping  YES\n"
                  "  reachable at         203.0.113.7:0\n"
                  "\n"
                  "  This machine can be reached directly. Sessions to it should avoid the relay\n"
                  "  even from restrictive networks.\n");
    }
    {
        testing::StandInGateway gw;
        gw.external_ip = "";
        auto text = netcheck_report(0, route_to(gw));
        EXPECT_NE(text.find("  reachable at         port 0 (router won't name its external address "
                            "\xE2\x80\x94\n"
                            "                       harmless, STUN discovers it)\n"),
                  std::string::npos)
            << text;
    }
    {
        testing::StandInGateway gw;
        gw.external_ip = "100.64.0.1";
        // Hold the port so the port line reports it busy; the mapping attempt still runs.
        boost::asio::io_context io;
        ip::udp::socket held(io, ip::udp::endpoint(ip::udp::v4(), 0));
        uint16_t port = held.local_endpoint().port();
        auto text = netcheck_report(port, route_to(gw));
        EXPECT_EQ(
            text,
            "Vemto network check\n"
            "  udp/" +
                std::to_string(port) +
                "            IN USE (Address already in use) \xE2\x80\x94 would fall back to "
                "ephemeral ports\n"
                "  router port mapping  no\n"
                "  reason               router's own address is 100.64.0.1, which is itself "
                "private "
                "\xE2\x80\x94 this connection is behind carrier-grade NAT, so a port mapping on it "
                "would "
                "not be reachable from outside\n"
                "\n"
                "  Without a mapping this machine can still be reached whenever the other end\n"
                "  is on a friendly network \xE2\x80\x94 it is only the hard cases (both ends "
                "restricted)\n"
                "  that fall back to the relay.\n");
        EXPECT_EQ(gw.external_requests(), 1);
        EXPECT_TRUE(gw.add_requests().empty());
    }
}

}  // namespace
}  // namespace zr
