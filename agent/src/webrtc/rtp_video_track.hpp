#pragma once
// The sending H.264 video track of a peer connection. It takes finished RTP packets (the
// packetizer is ours) and hands them to the stack unchanged apart from payload type and
// SSRC, which become the negotiated ones.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "webrtc/rtcp.hpp"

namespace zr::webrtc {

struct VideoTrackSettings {
    uint32_t ssrc = 0;  // 0: a random one
    uint8_t payload_type = 96;
    // The fmtp line of the offer's H.264 format.
    std::string fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033";
    std::string track_id = "video";
    std::string stream_id = "vemto";
};

class RtpVideoTrack {
  public:
    struct Impl;
    explicit RtpVideoTrack(std::shared_ptr<Impl> impl);
    ~RtpVideoTrack();
    RtpVideoTrack(const RtpVideoTrack&) = delete;
    RtpVideoTrack& operator=(const RtpVideoTrack&) = delete;

    // Writes one RTP packet. Returns the bytes written: 0 while the track is not bound to a
    // negotiated sender (no answer yet, or the answer refused the video section). An error
    // for a packet too short to be RTP or a closed peer connection.
    Result<size_t> write(std::span<const uint8_t> packet);

    // True once an applied answer accepted the video section with a direction that lets us send.
    bool bound() const;

    // Sends nothing more for good, as a sender whose track was replaced with none.
    void detach();

    uint32_t ssrc() const;
    uint8_t payload_type() const;

    // The next batch of RTCP packets the viewer sent about this track (one compound packet,
    // split). Waits for it; fails once the peer connection is closed.
    boost::asio::awaitable<Result<std::vector<RtcpPacket>>> read_rtcp();

    Impl& impl() { return *impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zr::webrtc
