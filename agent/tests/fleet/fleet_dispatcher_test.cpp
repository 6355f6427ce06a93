#include "fleet/fleet_dispatcher.hpp"

#include <gtest/gtest.h>

#include "fleet/network_identity.hpp"

namespace zr {
namespace {

TEST(FleetDispatcher, UnknownWordsAndRegisteredHandlers) {
    for (const char* w : {"LS", " ls", "", "printer", "power", "update", "nope"})
        EXPECT_EQ(run_fleet_op(w, json::object()),
                  (json{{"error", "unknown op '" + std::string(w) + "'"}}))
            << w;
    // Known words answer the same until their handler is installed.
    EXPECT_EQ(run_fleet_op("ls", nullptr), (json{{"error", "unknown op 'ls'"}}));
    register_fleet_query("stats", [](const json& args) { return json{{"args", args}}; });
    EXPECT_EQ(run_fleet_op("stats", 5), (json{{"args", 5}}));
    register_fleet_side_effect("wake", [](const json&, const std::filesystem::path& dir) {
        return json{{"dir", dir.string()}};
    });
    EXPECT_EQ(run_fleet_op("wake", json::object())["dir"], fleet_receipts_dir().string());
    EXPECT_EQ(fleet_receipts_dir().filename(), "side-effect-receipts");
    EXPECT_EQ(fleet_power({}, {}, "lock"), (json{{"error", "unknown op 'power'"}}));
}

TEST(NetworkIdentity, DefaultRouteAndFormats) {
    const char* route =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "down0\t00000000\t0101A8C0\t0002\t0\t0\t1\t00000000\t0\t0\t0\n";
    EXPECT_EQ(default_route_interface(route), "eth0");
    EXPECT_FALSE(default_route_interface("Iface\tDestination\n"));
    EXPECT_FALSE(default_route_interface(""));
    EXPECT_EQ(normalise_mac("AA-BB-CC-DD-EE-0F\n"), "aa:bb:cc:dd:ee:0f");
    EXPECT_EQ(lan_prefix("192.168.1.23"), "192.168.1");
    EXPECT_EQ(lan_prefix("a.b.c.d"), "a.b.c");
    EXPECT_EQ(lan_prefix("10.0.0"), "");
    EXPECT_EQ(lan_prefix("1.2.3.4.5"), "");
    EXPECT_EQ(lan_prefix(""), "");
    auto id = network_identity_json();
    EXPECT_TRUE(id["lan"].is_string() && id["mac"].is_string());
    EXPECT_EQ(id.size(), 2u);
}

}  // namespace
}  // namespace zr
