#pragma once
// Same-session ICE restart: a new offer with fresh ICE credentials on the live peer connection.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/signaling.hpp"
#include "util/async_lock.hpp"

namespace zr::webrtc {
class PeerConnection;
}

namespace zr {

// Requests that come while one restart of the session is being issued are dropped.
boost::asio::awaitable<void> ice_restart_task(std::string short_id, std::string session_id,
                                              std::shared_ptr<AsyncLock> lock,
                                              std::weak_ptr<webrtc::PeerConnection> peer,
                                              SignalingWriter writer);

}  // namespace zr
