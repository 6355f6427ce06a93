#pragma once
// ICE set-up that needs no peer connection: the UDP port probe, the fixed ICE port a peer
// connection claims for itself, and ICE server URLs in the form webrtcbin takes.
#include <cstdint>
#include <optional>
#include <string>

#include "webrtc/types.hpp"

namespace zr::webrtc {

// Binds `port` on every address for a moment: nullopt when it is free, else the system's error.
std::optional<std::string> udp_port_busy(uint16_t port);

// The fixed port when it is free (no live peer connection of this process holds it and the
// system lets it bind); nullopt for no port, port 0, or a port in use.
std::optional<uint16_t> claim_port(std::optional<uint16_t> want);
void release_port(uint16_t port);

// "stun:host:port" -> "stun://host:port"; "turn:host:port?transport=udp" with credentials ->
// "turn://user:pass@host:port?transport=udp". nullopt for what webrtcbin cannot take.
std::optional<std::string> to_gst_ice_url(const std::string& url, const IceServer& s,
                                          bool& is_turn);

}  // namespace zr::webrtc
