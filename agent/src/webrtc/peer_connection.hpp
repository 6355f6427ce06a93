#pragma once
// Our face over the WebRTC stack: one peer connection, its data channels and its H.264 video
// track. Nothing outside this folder sees the stack.
//
// Threads: the stack calls back on its own threads; every callback installed here is posted
// to the executor given at creation and runs there, one at a time and in order for one peer
// connection. Nothing here blocks a stack thread.
//
// g++ 12 destroys non-trivial temporaries of a co_await expression twice: pass named values to
// the awaitable operations (`auto d = ...; co_await pc->set_remote_description(std::move(d));`).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/rtp_video_track.hpp"
#include "webrtc/types.hpp"

namespace zr::webrtc {

struct PeerConfig {
    std::vector<IceServer> ice_servers;
    // The shared fixed ICE port. Only one peer connection at a time can use a fixed port: it goes
    // to the first one that finds it free (in this process and on the system); the others, and
    // every peer connection without a port (nullopt or 0), use ephemeral ports.
    std::optional<uint16_t> ice_port;
    // Names the peer connection in the layer's own log lines.
    std::string log_name = "peer";
    // How long incoming RTP is held for reordering before it is handed on; nullopt keeps the
    // stack's 200 ms. Only a receiving side cares: the agent sends.
    std::optional<unsigned> receive_latency_ms = std::nullopt;
};

struct OfferOptions {
    // Fresh ICE credentials in the offer and a restart of the ICE agent's checks; local
    // candidates are trickled again once the offer is set as the local description.
    bool ice_restart = false;
};

// What the receiving side learned from its incoming RTP: for tests and the test viewer.
struct ReceivedRtp {
    std::vector<uint8_t> packet;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
  public:
    struct Impl;

    // Builds the peer connection (bundle policy max-bundle). Callbacks run on `executor`.
    static Result<std::shared_ptr<PeerConnection>> create(boost::asio::any_io_executor executor,
                                                          PeerConfig config);
    ~PeerConnection();  // closes
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // The sending H.264 track (sendonly transceiver with NACK, PLI and RTX). Only before the first
    // data channel, offer or remote description.
    Result<std::shared_ptr<RtpVideoTrack>> add_video_track(VideoTrackSettings settings);

    // A channel announced in band; the stack picks its stream id.
    Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                             DataChannelOptions options = {});

    boost::asio::awaitable<Result<SessionDescription>> create_offer(OfferOptions options = {});
    boost::asio::awaitable<Result<SessionDescription>> create_answer();
    boost::asio::awaitable<Result<void>> set_local_description(SessionDescription desc);
    boost::asio::awaitable<Result<void>> set_remote_description(SessionDescription desc);

    // A remote ICE candidate; an empty candidate line (end of candidates) is ignored. Under
    // bundle every candidate goes to the first m-line, whatever index it names.
    Result<void> add_remote_candidate(const IceCandidate& candidate);

    std::optional<SessionDescription> local_description() const;
    std::optional<SessionDescription> remote_description() const;

    PeerState state() const;
    IceState ice_state() const;
    // A local offer waits for its answer (signaling state "have-local-offer").
    bool awaiting_answer() const;
    // True when this peer connection holds the shared fixed ICE port.
    bool uses_fixed_ice_port() const;

    // Closes the channels, stops the stack and frees everything; the state becomes closed.
    // Safe to call more than once and from any runtime thread (never from a stack thread).
    // Blocks its thread while the peer acknowledges the channels' closes (up to ~1.2 s).
    void close();
    // The same, awaiting the peer's acknowledgements on a timer instead of holding a thread.
    // Cancelled, it finishes the close at once.
    boost::asio::awaitable<void> close_async();

    // The SCTP association error and ICE failure are reported as failed (the stack alone would
    // not notice a vanished peer for a long while). closed is the last state reported.
    void on_state_change(std::function<void(PeerState)> f);
    void on_ice_state_change(std::function<void(IceState)> f);
    // Each gathered local candidate with its sdpMid (from the local description) and m-line index.
    // The end of gathering is not reported.
    void on_local_candidate(std::function<void(IceCandidate)> f);

    // Receiving side (the test viewer): channels the other side opened, delivered also when
    // installed late; and every incoming RTP packet of the video section, as it arrived.
    void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> f);
    void on_rtp_packet(std::function<void(ReceivedRtp)> f);
    // Receiving side: asks the sender for a keyframe (an RTCP PLI).
    Result<void> request_keyframe();

    Impl& impl() { return *impl_; }

  private:
    explicit PeerConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Starts the stack, loads its plugins and makes the process's DTLS certificate, which the first
// peer connection would otherwise wait for (hundreds of milliseconds on a cold start). Blocks;
// call it once, off the runtime's threads. A failure is left for that first peer connection to
// report.
void prepare_peer_connections();

}  // namespace zr::webrtc
