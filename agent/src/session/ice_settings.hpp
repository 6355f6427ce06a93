#pragma once
// Where a session's ICE traffic goes (the shared port) and which STUN/TURN servers it uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace zr {

inline constexpr uint16_t DEFAULT_ICE_PORT = 51820;

struct IceServerEntry {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
    bool operator==(const IceServerEntry&) const = default;
};

// ZR_ICE_PORT, read at every call; 51820 when unset or invalid.
uint16_t ice_udp_port();

// ZR_ICE_MUX is on only for exactly "1".
bool ice_mux_requested();

// The request's "iceServers" value as a list; malformed entries are skipped.
std::vector<IceServerEntry> ice_server_list(const json& value);

}  // namespace zr
