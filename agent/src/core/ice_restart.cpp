#include "core/ice_restart.hpp"

#include "util/error_chain.hpp"
#include "util/logging.hpp"
#include "webrtc/peer_connection.hpp"

namespace zr {

namespace {
constexpr const char* LOG = "zr_agent::webrtc_peer";
}

boost::asio::awaitable<void> ice_restart_task(std::string short_id, std::string session_id,
                                              std::shared_ptr<AsyncLock> lock,
                                              std::weak_ptr<webrtc::PeerConnection> peer,
                                              SignalingWriter writer) {
    auto held = lock->try_lock();
    if (!held) {
        ZR_DEBUG(LOG, "session {}: coalescing duplicate ICE restart request", short_id);
        co_return;
    }
    auto pc = peer.lock();
    if (!pc) co_return;
    // A restart whose offer still waits for its answer is under way too: a second offer now
    // would leave the viewer's first answer applied against the second offer's credentials,
    // and the second answer refused, and ICE would fail.
    if (pc->awaiting_answer()) {
        ZR_DEBUG(LOG, "session {}: coalescing duplicate ICE restart request", short_id);
        co_return;
    }
    auto offer = co_await pc->create_offer(webrtc::OfferOptions{.ice_restart = true});
    if (!offer) {
        ZR_WARN(LOG, "session {}: ICE restart offer failed: {}", short_id,
                error_chain(offer.error()));
        co_return;
    }
    auto set = co_await pc->set_local_description(*offer);
    if (!set) {
        ZR_WARN(LOG, "session {}: ICE restart local description failed: {}", short_id,
                error_chain(set.error()));
        co_return;
    }
    json data = json::object();
    data["iceRestart"] = true;
    data["kind"] = "offer";
    data["sdp"] = offer->sdp;
    json msg = json::object();
    msg["t"] = "signal";
    msg["session"] = session_id;
    msg["data"] = std::move(data);
    auto sent = co_await signaling_send(writer, std::move(msg));
    if (!sent)
        ZR_WARN(LOG, "session {}: ICE restart signalling failed: {}", short_id,
                error_chain(sent.error()));
    else
        ZR_INFO(LOG, "session {}: issued same-session ICE restart offer", short_id);
}

}  // namespace zr
