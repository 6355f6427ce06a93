#pragma once
// The building blocks every road out of a session shares: closing its peer connection, the
// per-session watcher of the process-wide end signal, and publishing that signal.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "session/broadcasts.hpp"
#include "session/live_session.hpp"
#include "util/broadcast.hpp"

namespace zr {

// Publishes one end signal on the process-wide end-session broadcast.
void broadcast_end_session();

// A signal raised once (a peer connection closed, a channel closed); every waiter wakes.
class OnceSignal {
  public:
    OnceSignal();
    void raise();
    bool raised() const;
    // Completes once raised (at once when already raised).
    boost::asio::awaitable<void> wait();

  private:
    struct State;
    std::shared_ptr<State> st_;
};

// Closes the session's peer connection and releases the record; errors are dropped.
boost::asio::awaitable<void> close_peer_connection(std::shared_ptr<LiveSession> session);
boost::asio::awaitable<void> close_peer_on_failure(std::shared_ptr<webrtc::PeerConnection> peer);

// Ends the session on the next end signal (a lag counts as one). Holds the peer connection
// weakly and ends quietly when the peer connection is gone or closes by another road.
boost::asio::awaitable<void> host_end_watcher(std::string short_id,
                                              std::weak_ptr<webrtc::PeerConnection> peer,
                                              BroadcastReceiver<EndSession> sub,
                                              OnceSignal peer_gone,
                                              std::shared_ptr<SessionLife> life);

// Closes the peer connection, then, when `lock` and ZR_LOCK_ON_DISCONNECT is exactly "1",
// locks the PC through the platform's power action.
boost::asio::awaitable<void> close_peer_and_lock_task(std::shared_ptr<LiveSession> session,
                                                      bool lock);
boost::asio::awaitable<void> close_peer_task(std::shared_ptr<LiveSession> session);

// Starts a detached close task with the session's receipt paragraph written first.
void end_session_detached(std::shared_ptr<LiveSession> session, bool lock);

// The PC lock used on disconnect; tests replace it. Default: the platform power action.
void set_session_lock_action(std::function<void()> f);
void lock_on_disconnect_if_enabled();

}  // namespace zr
