#pragma once
// Plain values shared by the peer connection, its data channels and its video track.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zr::webrtc {

enum class PeerState { unspecified, new_, connecting, connected, disconnected, failed, closed };
enum class IceState {
    unspecified,
    new_,
    checking,
    connected,
    completed,
    disconnected,
    failed,
    closed
};

// The names the session log lines print: "new", "connecting", ..., "Unspecified".
std::string_view peer_state_name(PeerState s);
std::string_view ice_state_name(IceState s);

struct IceServer {
    std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", ...
    std::string username;
    std::string credential;
};

// One ICE candidate as it travels in signal messages.
struct IceCandidate {
    std::string candidate;  // "candidate:..." (no "a=" prefix)
    std::optional<std::string> sdp_mid;
    std::optional<uint16_t> sdp_mline_index;
};

enum class SdpType { offer, answer };

struct SessionDescription {
    SdpType type = SdpType::offer;
    std::string sdp;
};

}  // namespace zr::webrtc
