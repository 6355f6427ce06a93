#pragma once
// The test viewer: the answering side of an agent's peer connection, for tests of sessions and
// video and for the demo. It answers the offer (with or without the H.264 video section),
// trickles its candidates, records every channel it is offered and every message, receives RTP
// video and video pieces and decodes them, and can send on any channel, leave or vanish.
//
// Two ways in: in-process, where the caller carries the signal data both ways (create), or
// through the stand-in service's viewer relay (join).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"
#include "viewer/h264_receiver.hpp"
#include "webrtc/peer_connection.hpp"

namespace zr::testing {

struct ViewerOptions {
    // Answer with the H.264 video section; false makes the section inactive in the answer.
    bool accept_video = true;
    // Decode RTP video and reassembled video pieces with OpenH264.
    bool decode = true;
    std::string log_name = "viewer";
    // Sees each decoded picture on the viewer's thread as it comes out of the decoder, with the
    // path it came by ("rtp" or "video"); the picture's planes are valid during the call only.
    std::function<void(const Picture&, std::string_view path)> on_picture = nullptr;
};

struct ChannelMessage {
    std::string label;
    std::vector<uint8_t> data;
    bool is_text = false;
    std::string text() const { return std::string(data.begin(), data.end()); }
};

struct ViewerRecord {
    std::vector<std::string> channels;  // labels in the order the agent's channels arrived
    std::set<std::string> open_channels;
    std::set<std::string> closed_channels;
    std::vector<ChannelMessage> messages;  // all but the binary video pieces, in arrival order
    std::vector<webrtc::PeerState> states;
    std::vector<std::string> offers;     // every offer applied, as received
    std::vector<std::string> answers;    // every answer sent
    std::vector<json> signals_in;        // every signal data object from the agent
    std::vector<json> service_messages;  // join: every other message of the relay ("bye", ...)
    uint64_t rtp_packets = 0;
    std::vector<std::vector<uint8_t>> first_rtp;  // the first packets, kept whole
    uint64_t rtp_frames = 0, rtp_keyframes = 0, rtp_incomplete = 0;
    uint64_t piece_messages = 0, piece_frames = 0, piece_keyframes = 0, piece_incomplete = 0;
    uint64_t decoded = 0;  // pictures out of the decoder, both paths
    int width = 0, height = 0;
    std::vector<std::string> errors;  // decoding errors, malformed pieces, failed signal steps
    bool service_closed = false;      // join: the relay closed the connection

    // Messages that arrived on one channel.
    std::vector<ChannelMessage> on(const std::string& label) const;
};

class TestViewer {
  public:
    using SendSignal = std::function<void(const json& data)>;

    // In-process: `send` gets each signal data object for the agent ({"kind":"answer",...} and
    // {"kind":"ice",...}); feed the agent's to handle_signal().
    static Result<std::shared_ptr<TestViewer>> create(ViewerOptions options, SendSignal send);

    // Through the stand-in service: connects to its viewer relay, sends {"t":"connect",...} with
    // the members of `connect` (deviceId, mode, capabilities, iceServers, ...), waits for the
    // session id, then answers and trickles on its own.
    static Result<std::shared_ptr<TestViewer>> join(
        const std::string& viewer_url, const json& connect, ViewerOptions options = {},
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    ~TestViewer();
    TestViewer(const TestViewer&) = delete;
    TestViewer& operator=(const TestViewer&) = delete;

    // One signal data object from the agent: an offer (applied and answered before this returns)
    // or an ICE candidate. Candidates that come before the offer wait for it.
    Result<void> handle_signal(const json& data);

    std::string session() const;  // join: the session id the service gave
    ViewerRecord record() const;
    // Waits until `pred` holds for the record (checked at every change).
    bool wait(const std::function<bool(const ViewerRecord&)>& pred,
              std::chrono::milliseconds timeout) const;
    bool wait_channel_open(const std::string& label, std::chrono::milliseconds timeout) const;

    std::shared_ptr<webrtc::DataChannel> channel(const std::string& label) const;
    Result<void> send_text(const std::string& label, const std::string& text);
    Result<void> send_binary(const std::string& label, std::span<const uint8_t> data);
    Result<void> send_json(const std::string& label, const json& msg);
    // Asks the agent for a keyframe over RTCP.
    Result<void> request_keyframe();

    // Leaves: closes the relay connection (the agent hears "peer-gone"), then the peer connection.
    void leave();
    // Vanishes: the peer connection stops without a word; the relay connection stays open.
    void vanish();

    webrtc::PeerConnection& peer();

    struct Impl;

  private:
    explicit TestViewer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace zr::testing
