#pragma once
// The MAC address and IPv4 address of the adapter that carries the default route.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"

namespace zr {

struct NetIdentityRaw {
    std::string mac;   // lower case, colons; "" when unknown
    std::string ipv4;  // "" when unknown
};

// Read afresh on every call; both empty without a default route.
NetIdentityRaw network_identity();
// {"lan": lan_prefix(ipv4), "mac": mac}
json network_identity_json();

// The interface of the IPv4 default route with the lowest metric, from /proc/net/route text.
std::optional<std::string> default_route_interface(std::string_view proc_net_route);
// A MAC address as the system prints it, with "-" as ":" and in lower case.
std::string normalise_mac(std::string_view mac);
// First three dotted parts of a four-part text; "" otherwise.
std::string lan_prefix(std::string_view ipv4);

}  // namespace zr
