#pragma once
// Internal to the webrtc layer: the records behind the public handles.
#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/data_channel.hpp"
#include "webrtc/gst_support.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/rtp_video_track.hpp"

namespace zr::webrtc {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// The peer's message size limit, shared by a peer connection with its channels.
using MessageLimit = std::shared_ptr<std::atomic<size_t>>;

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
    Impl(GstWebRTCDataChannel* ch, std::string label, Strand strand, std::string log_name,
         MessageLimit limit);
    ~Impl();

    // Connects the channel's signals; called once, right after construction.
    void attach();
    // The peer connection closed: report closed and drop the handlers.
    void peer_closed();
    // Starts the channel's closing handshake with the peer when the channel is open; true when
    // there is a close to wait for.
    bool begin_close();
    // Waits until the stack reports the channel closed, at most until `deadline`.
    void wait_closed(std::chrono::steady_clock::time_point deadline);
    bool close_reported();

    void on_gst_open();
    void on_gst_close();
    void on_gst_error(std::string text);
    void on_gst_message(DataChannelMessage m);
    void on_gst_low();

    GstWebRTCDataChannel* ch;
    std::string label;
    Strand strand;
    std::string log_name;
    MessageLimit limit;

    std::mutex mu;
    std::condition_variable close_cv;  // close_seen became true
    std::function<void()> open_cb, close_cb, low_cb;
    std::function<void(DataChannelMessage)> message_cb;
    std::function<void(Error)> error_cb;
    bool open_seen = false, open_fired = false;
    bool close_seen = false, close_fired = false;
    std::deque<DataChannelMessage> pending;  // arrived before a message handler
    std::atomic<bool> closed{false};
};

struct RtpVideoTrack::Impl {
    GstElement* appsrc = nullptr;                    // owned ref
    GstWebRTCRTPTransceiver* transceiver = nullptr;  // owned ref
    uint32_t ssrc = 0;
    uint8_t payload_type = 96;
    std::atomic<bool> bound{false};
    std::atomic<bool> detached{false};
    std::atomic<bool> closed{false};

    std::mutex mu;
    std::deque<std::vector<RtcpPacket>> rtcp;  // batches not yet read
    std::function<void(Result<std::vector<RtcpPacket>>)> waiter;

    ~Impl();
    void push_rtcp(std::vector<RtcpPacket> batch);
    void close();
};

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
    Impl(boost::asio::any_io_executor ex, PeerConfig cfg);
    ~Impl();

    // One close, from the channels' in-band closes to the freed stack. Between the two the
    // caller waits for the peer's acknowledgements as it can (a blocking wait or a timer);
    // whatever ends the close early, the destructor finishes it.
    class Closing {
      public:
        Closing() = default;
        Closing(Closing&&) = default;
        Closing& operator=(Closing&&) = delete;
        ~Closing() { finish(); }
        // False when the connection was closed already.
        bool active() const { return owner_ != nullptr; }
        // The channels whose close the peer has still to acknowledge by `deadline`.
        bool waiting() const;
        bool lingers() const { return !closing_.empty(); }
        void wait_blocking();
        const std::chrono::steady_clock::time_point& deadline() const { return deadline_; }
        void finish();

      private:
        friend struct PeerConnection::Impl;
        std::shared_ptr<Impl> owner_;
        std::vector<std::shared_ptr<DataChannel::Impl>> chans_, closing_;
        std::shared_ptr<RtpVideoTrack::Impl> track_;
        GstElement* pipeline_ = nullptr;
        GstElement* video_sink_ = nullptr;
        std::chrono::steady_clock::time_point deadline_;
    };

    Result<void> build();
    Result<void> ensure_started();
    Closing begin_close();
    void close();

    void report_state(PeerState s);
    void report_ice_state(IceState s);
    void report_candidate(unsigned mline, std::string candidate);
    void report_channel(std::shared_ptr<DataChannel::Impl> ch);
    void report_rtp(std::vector<uint8_t> packet);
    void hook_rtcp();
    void update_bound();
    Result<void> restart_ice();
    void trickle_again();
    std::optional<guint> ice_stream_id();

    template <typename F>
    void post(F&& f) {
        boost::asio::post(strand, std::forward<F>(f));
    }

    Strand strand;
    PeerConfig config;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstElement* video_sink = nullptr;
    std::optional<uint16_t> fixed_port;
    MessageLimit message_limit =
        std::make_shared<std::atomic<size_t>>(DEFAULT_REMOTE_MAX_MESSAGE_SIZE);

    mutable std::mutex mu;
    std::function<void(PeerState)> state_cb;
    std::function<void(IceState)> ice_cb;
    std::function<void(IceCandidate)> candidate_cb;
    std::function<void(std::shared_ptr<DataChannel>)> channel_cb;
    std::function<void(ReceivedRtp)> rtp_cb;
    std::deque<std::shared_ptr<DataChannel>> pending_channels;
    std::deque<ReceivedRtp> pending_rtp;
    std::vector<std::shared_ptr<DataChannel::Impl>> channels;
    std::shared_ptr<RtpVideoTrack::Impl> track;
    std::vector<std::string> local_mids;
    std::optional<SessionDescription> local_desc, remote_desc;
    PeerState state = PeerState::new_;
    IceState ice = IceState::new_;
    bool started = false;
    bool closed = false;
    bool rtcp_hooked = false;
    bool restart_pending = false;
    std::string restart_ufrag, restart_pwd;
};

}  // namespace zr::webrtc
