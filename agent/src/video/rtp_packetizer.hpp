#pragma once
// H.264 over RTP, non-interleaved mode (single NAL unit packets and FU-A fragments), and the
// small sums of the RTP forwarder: timestamps, pacing, backlog tolerance.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace zr {

// Largest RTP payload: 1,188 + 12 header bytes + SRTP and UDP/IP overhead stays under the
// ~1,280 bytes every path carries unfragmented.
inline constexpr size_t RTP_PAYLOAD_LIMIT = 1188;
// RTP header without CSRC or extension.
inline constexpr size_t RTP_HEADER_BYTES = 12;
// Dynamic payload type of the offered H.264 format.
inline constexpr uint8_t RTP_PAYLOAD_TYPE = 96;
inline constexpr uint32_t RTP_CLOCK_RATE = 90'000;

using Payload = std::vector<uint8_t>;

// NAL units of an Annex B byte stream, start codes removed, empty units skipped.
std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> stream);

// Remembers the last SPS and PPS so an IDR that comes without them still decodes.
class H264Payloader {
  public:
    // Cuts one access unit into payloads of at most `limit` bytes; empty input gives none.
    Result<std::vector<Payload>> packetize(std::span<const uint8_t> access_unit,
                                           size_t limit = RTP_PAYLOAD_LIMIT);

  private:
    Payload sps_;
    Payload pps_;
};

struct RtpHeader {
    bool marker = false;
    uint8_t payload_type = RTP_PAYLOAD_TYPE;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};

std::vector<uint8_t> build_rtp_packet(const RtpHeader& h, std::span<const uint8_t> payload);

struct RtpPacketView {
    RtpHeader header;
    std::span<const uint8_t> payload;
};

// Reads a received RTP packet (CSRCs, extension and padding are skipped).
Result<RtpPacketView> parse_rtp_packet(std::span<const uint8_t> bytes);

// Microseconds since the first call in the process.
uint64_t process_clock_us();

// Random-looking timestamp origin: low 32 bits of the microsecond clock rotated left by 17.
uint32_t rtp_ts_base(uint64_t clock_us);
// ts_base + elapsed on the 90 kHz clock, modulo 2^32.
uint32_t rtp_frame_timestamp(uint32_t ts_base, uint64_t elapsed_us);

// Frames queued behind the current one that are still sent: about a third of a second, at least 2.
uint32_t backlog_tolerance(uint32_t frame_rate);

// Pacing rate in bits per second for a frame of `wire_bytes` (payloads plus RTP headers).
uint64_t rtp_pacing_rate(uint32_t target_bitrate, uint64_t wire_bytes, bool keyframe,
                         uint32_t frame_rate);
// Sum of payload lengths plus one RTP header each (saturating).
uint64_t rtp_wire_bytes(const std::vector<Payload>& payloads);
// Microseconds after the pace start at which the next packet is due.
uint64_t rtp_pace_due_us(uint64_t wire_sent, uint64_t rate_bps);

}  // namespace zr
