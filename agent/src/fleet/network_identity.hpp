#pragma once
// The MAC address and IPv4 address of the adapter that carries the default route.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace zr {

struct NetIdentityRaw {
    std::string mac;          // lower case, colons; "" when unknown
    std::string ipv4;         // "" when unknown
    unsigned prefix_len = 0;  // of ipv4's network
};

// Read afresh on every call; both empty without a default route.
NetIdentityRaw network_identity();
// {"lan": lan_prefix(ipv4), "mac": mac}
json network_identity_json();

// The interface of the IPv4 default route with the lowest metric, from /proc/net/route text.
std::optional<std::string> default_route_interface(std::string_view proc_net_route);
// Where a wake packet goes: the limited broadcast and the directed broadcast of this
// machine's network (address and prefix length), each to ports 9 and 7.
struct WakeTarget {
    std::string address;
    uint16_t port = 0;
    bool operator==(const WakeTarget&) const = default;
};
struct WakePlan {
    std::string from;  // this machine's IPv4 address, "" when unknown
    std::vector<WakeTarget> targets;
};
WakePlan wake_plan_for(const NetIdentityRaw& id);
// The plan for this machine now; tests install a source that names loopback only.
WakePlan wake_plan();
void set_wake_plan_source(std::function<WakePlan()> source);

// A MAC address as the system prints it, with "-" as ":" and in lower case.
std::string normalise_mac(std::string_view mac);
// First three dotted parts of a four-part text; "" otherwise.
std::string lan_prefix(std::string_view ipv4);

}  // namespace zr
