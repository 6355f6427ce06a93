#include "webrtc/types.hpp"

namespace zr::webrtc {

std::string_view peer_state_name(PeerState s) {
    switch (s) {
        case PeerState::unspecified:
            return "Unspecified";
        case PeerState::new_:
            return "new";
        case PeerState::connecting:
            return "connecting";
        case PeerState::connected:
            return "connected";
        case PeerState::disconnected:
            return "disconnected";
        case PeerState::failed:
            return "failed";
        case PeerState::closed:
            return "closed";
    }
    return "Unspecified";
}

std::string_view ice_state_name(IceState s) {
    switch (s) {
        case IceState::unspecified:
            return "Unspecified";
        case IceState::new_:
            return "new";
        case IceState::checking:
            return "checking";
        case IceState::connected:
            return "connected";
        case IceState::completed:
            return "completed";
        case IceState::disconnected:
            return "disconnected";
        case IceState::failed:
            return "failed";
        case IceState::closed:
            return "closed";
    }
    return "Unspecified";
}

}  // namespace zr::webrtc
