#pragma once
// One approved session request becomes a WebRTC peer connection with its video track and data
// channels; the offer goes to the viewer through the signaling connection.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/signaling.hpp"
#include "session/capabilities.hpp"
#include "session/live_session.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace zr {

// The shared fixed ICE port when ZR_ICE_MUX is "1" and the port could be bound at first use;
// decided once per process (the first session logs it and starts the port mapping).
std::optional<uint16_t> shared_ice_mux();

// Builds the peer connection, sends the offer and returns the live record. On failure nothing
// of the session is left behind: its peer connection is closed and its receipt record dropped.
boost::asio::awaitable<Result<std::shared_ptr<LiveSession>>> negotiate_session(
    std::string session_id, SessionCapabilities caps, json ice_servers, SignalingWriter writer,
    std::string mode, uint64_t monitor);

}  // namespace zr
