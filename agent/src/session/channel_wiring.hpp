#pragma once
// Each data channel of a session gets its handlers and tasks right after it is created.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/signaling.hpp"
#include "session/capabilities.hpp"
#include "video/video_channels.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/rtp_video_track.hpp"

namespace zr {

struct VideoPipeline;

// The session's video runs on its monitor's pipeline, taken once by the negotiation.
void start_rtp_video(std::shared_ptr<webrtc::RtpVideoTrack> track, std::string session_id,
                     std::shared_ptr<VideoPipeline> pipeline,
                     std::weak_ptr<webrtc::PeerConnection> peer,
                     std::shared_ptr<std::atomic<bool>> peer_connected,
                     std::shared_ptr<RtpPathState> path);

void wire_video_channel(std::shared_ptr<webrtc::DataChannel> ch, std::string session_id,
                        std::string short_id, std::shared_ptr<VideoPipeline> pipeline,
                        std::weak_ptr<webrtc::PeerConnection> peer,
                        std::shared_ptr<RtpPathState> path);
void wire_input_channel(std::shared_ptr<webrtc::DataChannel> ch, std::string session_id,
                        uint64_t monitor, bool paste_allowed);
void wire_audio_channel(std::shared_ptr<webrtc::DataChannel> ch, std::string short_id);
void wire_control_channel(std::shared_ptr<webrtc::DataChannel> ch, std::string short_id,
                          std::string session_id, std::shared_ptr<VideoPipeline> pipeline,
                          SessionCapabilities caps, std::weak_ptr<webrtc::PeerConnection> peer,
                          SignalingWriter writer, std::shared_ptr<RtpPathState> path);
void wire_files_channel(std::shared_ptr<webrtc::DataChannel> ch, std::string short_id,
                        std::string session_id);

// Sends one text message on the channel from a detached task; the outcome is dropped.
void send_reply_task(std::shared_ptr<webrtc::DataChannel> ch, std::string text);

// The debounce of the active-monitor follower.
struct MonitorCandidate {
    uint32_t index = 0;
    std::string id;
    bool operator==(const MonitorCandidate&) const = default;
};
struct MonitorTracker {
    std::optional<MonitorCandidate> pending;
    std::chrono::milliseconds pending_at{0};
    std::optional<MonitorCandidate> last_sent;
    void clear() {
        pending.reset();
        last_sent.reset();
        pending_at = std::chrono::milliseconds{0};
    }
};
inline constexpr std::chrono::milliseconds ACTIVE_MONITOR_SETTLE{
    350};  // a change must stay put this long
inline constexpr std::chrono::milliseconds ACTIVE_MONITOR_TICK{150};  // foreground sampling period

std::optional<MonitorCandidate> next_active_monitor_update(
    MonitorTracker& t, std::chrono::milliseconds now, std::optional<MonitorCandidate> candidate);

}  // namespace zr
