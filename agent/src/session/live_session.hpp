#pragma once
// One live viewer session as the dispatcher keeps it, and the map of the live sessions of one
// signaling connection.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/async_lock.hpp"
#include "video/video_channels.hpp"
#include "webrtc/types.hpp"

namespace zr::webrtc {
class DataChannel;
class PeerConnection;
class RtpVideoTrack;
}  // namespace zr::webrtc

namespace zr {

struct VideoPipeline;

// Remote candidates that came before the answer; guarded by `lock` across the apply and drain.
struct PendingCandidates {
    explicit PendingCandidates(AsyncLock l) : lock(std::move(l)) {}
    AsyncLock lock;
    std::vector<webrtc::IceCandidate> list;
};

// How a session's end was settled, shared by every road out of it so the PC is locked at most
// once and never when the host itself ended the session.
struct SessionLife {
    std::atomic<bool> lock_settled{false};
};

struct LiveSession {
    std::string session_id;  // the full id the service gave the session
    std::string short_id;    // first eight characters, for log lines
    std::shared_ptr<PendingCandidates> pending_candidates;
    std::shared_ptr<RtpPathState> rtp_path;  // with RTP video only
    // The watched monitor's pipeline, taken once when the session is negotiated (screen sessions
    // only); the session's channels and tasks all use this handle.
    std::shared_ptr<VideoPipeline> pipeline;
    std::shared_ptr<webrtc::RtpVideoTrack> rtp_sender;  // when the track was added
    std::shared_ptr<webrtc::PeerConnection> peer;
    // The session's channel handles: the wiring holds them weakly, so they live as long as the
    // session does.
    std::vector<std::shared_ptr<webrtc::DataChannel>> channels;
    bool screen_session = true;  // false for a files-only session
    std::shared_ptr<SessionLife> life = std::make_shared<SessionLife>();
};

// The live sessions of one signaling connection, by full session id. Shared with readers
// (the fleet power operation) behind its own lock.
class SessionRegistry {
  public:
    SessionRegistry() = default;
    // Sessions still in the map when it goes (a lost signaling connection) are ended with
    // their end steps, as if their viewers had gone.
    ~SessionRegistry();
    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    // Returns the record that was kept under the id, if any.
    std::shared_ptr<LiveSession> insert(const std::string& id, std::shared_ptr<LiveSession> s);
    std::shared_ptr<LiveSession> find(const std::string& id) const;
    std::shared_ptr<LiveSession> take(const std::string& id);
    std::vector<std::shared_ptr<LiveSession>> take_all();
    std::vector<std::string> ids() const;
    bool empty() const;
    size_t size() const;
    // Sessions of one kind (screen or files-only) in the map.
    size_t count(bool screen) const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<LiveSession>> map_;
};

}  // namespace zr
