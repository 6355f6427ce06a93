#pragma once
// UPnP port mapping of the shared ICE port on the local router, and the PC's LAN address.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace zr {

inline constexpr int PORTMAP_LEASE_SECS = 7200;  // two hours: the router drops it if we die
inline constexpr std::string_view PORTMAP_DESCRIPTION = "Vemto remote access";

struct PortMapping {
    uint16_t external_port = 0;
    uint16_t local_port = 0;
    std::optional<boost::asio::ip::address> external_address;
};

// How one attempt finds the router. The defaults discover it on the LAN; tests point it at a
// stand-in gateway's description and give the LAN address themselves.
struct GatewayRoute {
    std::function<std::optional<boost::asio::ip::address_v4>()> lan_probe;  // empty: probe
    std::optional<std::string> root_description_url;                        // empty: SSDP
    std::chrono::milliseconds discovery_timeout{4000};  // router discovery bound
    std::chrono::milliseconds external_timeout{4000};   // GetExternalIPAddress bound
    std::chrono::milliseconds mapping_timeout{5000};    // AddPortMapping bound
};

// This PC's LAN address by routing a UDP socket; nothing is sent. None on any error or loopback.
std::optional<boost::asio::ip::address_v4> local_ipv4_probe();

// Carrier-grade NAT and other private ranges that make a mapping useless from outside.
bool is_private_address(const boost::asio::ip::address& a);

// One complete attempt; the error text is the sentence shown to people.
Result<PortMapping> try_port_mapping(uint16_t port, const GatewayRoute& route = {});

// "a.b.c.d" or "<router won't say>", as the log line shows the external address.
std::string external_address_text(const PortMapping& m);

// Starts the background mapping unless ZR_NO_PORTMAP is set.
void start_portmap(uint16_t port);

// Maps, logs, sleeps `pause`, forever (or `rounds` times when given, for tests).
boost::asio::awaitable<void> portmap_task(uint16_t port, GatewayRoute route,
                                          std::chrono::milliseconds pause,
                                          std::optional<unsigned> rounds = std::nullopt);

}  // namespace zr
