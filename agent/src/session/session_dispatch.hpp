#pragma once
// The dispatcher's handling of the session messages: "incoming", "signal" and "peer-gone".
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/run_state.hpp"
#include "core/service_msg.hpp"
#include "core/signaling.hpp"
#include "session/live_session.hpp"
#include "session/session_handler.hpp"
#include "util/async_lock.hpp"

namespace zr {

inline constexpr std::chrono::seconds APPROVAL_WAIT{45};  // how long the local user may take

// Live and starting sessions of each kind on one connection. Each costs some ten threads, eight
// descriptors and most of a megabyte; a person serves a handful at once.
inline constexpr size_t MAX_SCREEN_SESSIONS = 8;
inline constexpr size_t MAX_FILES_SESSIONS = 8;
// Remote ICE candidates: a browser sends a few lines of ~100 bytes each, a handful per network
// interface.
inline constexpr size_t MAX_CANDIDATE_BYTES = 2048;
inline constexpr size_t MAX_QUEUED_CANDIDATES = 128;  // waiting for the answer, per session
// Longest session id taken from the service; ids are UUIDs in practice.
inline constexpr size_t MAX_SESSION_ID_BYTES = 128;

// Sessions past the checks but not yet in the live map (approval, negotiation), and the lock
// that keeps the session messages of one connection in order around them.
struct SessionGate {
    explicit SessionGate(AsyncLock l) : lock(std::move(l)) {}
    AsyncLock lock;
    std::mutex count_mu;  // the check of the cap and the taking of a place are one step
    std::atomic<size_t> starting_screen{0};
    std::atomic<size_t> starting_files{0};
};

// Non-empty, at most MAX_SESSION_ID_BYTES, without blanks or control characters.
bool valid_session_id(std::string_view id);

struct SessionDispatch {
    SignalingWriter writer;
    std::shared_ptr<SessionRegistry> sessions;
    std::shared_ptr<PendingApprovals> pending;  // null: approval is never asked
    SharedFlag approval_required;               // null counts as off
    bool mayday = false;                        // support-invitation mode
    SharedFlag local_stop;                      // support invitation only; may be null
    // Ends the sessions of a start that finished after a local stop (see DispatchContext).
    std::function<void(SessionRegistry&)> end_after_stop;
    std::chrono::milliseconds approval_wait = APPROVAL_WAIT;
    std::shared_ptr<SessionGate> gate;  // null: no cap and no ordering (tests of one handler)
};

// By value: the coroutines start later than the call and must not hold references into it.
boost::asio::awaitable<void> handle_incoming(SessionDispatch d, ServerMsg::Incoming m);
boost::asio::awaitable<void> handle_signal(SessionDispatch d, ServerMsg::Signal m);
boost::asio::awaitable<void> handle_peer_gone(SessionDispatch d, ServerMsg::PeerGone m);

// The dispatcher's session seam: one per signaling connection, holding its live sessions.
// Dropping it (a lost connection) ends the sessions still in it.
class LiveSessionHandler : public SessionHandler {
  public:
    LiveSessionHandler();
    boost::asio::awaitable<void> incoming(ServerMsg::Incoming msg, DispatchContext& ctx) override;
    boost::asio::awaitable<void> signal(ServerMsg::Signal msg, DispatchContext& ctx) override;
    boost::asio::awaitable<void> peer_gone(ServerMsg::PeerGone msg, DispatchContext& ctx) override;
    std::vector<std::string> live_session_ids() const override { return sessions_->ids(); }
    const std::shared_ptr<SessionRegistry>& registry() const { return sessions_; }

  private:
    SessionDispatch with(DispatchContext& ctx) const;
    std::shared_ptr<SessionRegistry> sessions_;
    std::shared_ptr<SessionGate> gate_;
};

// Installs LiveSessionHandler as the dispatcher's session handler (with the video hooks).
void install_session_handler();

// At a stop signal: every live session of every connection gets its bye, its receipt
// paragraph, its closed peer connection and the lock on disconnect; waits at most `limit`.
boost::asio::awaitable<void> end_sessions_for_exit(std::chrono::milliseconds limit);

// Ends every session of the map (end signal, pipeline reset, receipts, peer connections
// closed); never locks the PC.
void end_all_sessions(SessionRegistry& sessions);

}  // namespace zr
