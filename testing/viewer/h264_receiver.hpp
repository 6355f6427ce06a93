#pragma once
// The receiving end of the agent's video, for the test viewer: RTP H.264 (RFC 6184 mode 1) back
// into access units and data-channel video pieces back into frames. The readers here are the
// viewer's own, written from the wire formats: a fault in the agent's packetiser or piece writer
// must not be mirrored by the side that checks it. Decoding is OpenH264's (video/h264_decoder).
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace zr::testing {

// One received RTP packet (RFC 3550 fixed header; CSRCs, extension and padding taken off).
struct RtpPacket {
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::span<const uint8_t> payload;
};

Result<RtpPacket> read_rtp_packet(std::span<const uint8_t> bytes);

struct AccessUnit {
    std::vector<uint8_t> annexb;  // NAL units with 4-byte start codes
    uint32_t timestamp = 0;
    bool keyframe = false;  // holds an IDR slice
    bool complete = true;   // no sequence gap and no broken fragment or aggregate inside
};

class RtpH264Depacketizer {
  public:
    // Feeds one RTP packet; returns the access unit its marker bit ends. Packets of another
    // timestamp also end the unit in progress (the marker was lost). A packet that is not RTP
    // is an error and changes nothing.
    Result<std::vector<AccessUnit>> push(std::span<const uint8_t> rtp);

  private:
    void add_nal(std::span<const uint8_t> nal);
    void add_stap_a(std::span<const uint8_t> payload);
    void add_fu_a(std::span<const uint8_t> payload);
    AccessUnit cur_;
    bool open_ = false;
    std::optional<uint8_t> fu_type_;  // NAL type of the fragmented unit in progress
    std::optional<uint16_t> last_seq_;
};

// The 5-byte header in front of every binary message of the "video" channel.
struct PieceHeader {
    bool last = false;
    bool keyframe = false;
    uint16_t frame_number = 0;
    uint16_t piece_index = 0;
};

inline constexpr size_t PIECE_HEADER_BYTES = 5;
// Every piece but a frame's last carries exactly this many bytes of the frame.
inline constexpr size_t PIECE_PAYLOAD_BYTES = 16'000;

Result<PieceHeader> read_piece_header(std::span<const uint8_t> message);

struct PieceFrame {
    uint16_t frame_number = 0;
    bool keyframe = false;
    std::vector<uint8_t> data;
};

// Reassembles "video" channel pieces by frame number and piece index. The channel is unordered,
// so pieces of a frame may come in any order; frames are handed out in frame-number order, and a
// frame still missing pieces when a newer one completes is given up.
class PieceAssembler {
  public:
    // A message that breaks the format is an error; a frame is returned once it is whole.
    Result<std::optional<PieceFrame>> push(std::span<const uint8_t> message);
    uint64_t incomplete_frames() const { return incomplete_; }

  private:
    struct Partial {
        bool keyframe = false;
        std::optional<uint16_t> last_index;
        std::map<uint16_t, std::vector<uint8_t>> pieces;
    };
    std::map<uint16_t, Partial> open_;  // by frame number
    std::optional<uint16_t> newest_done_;
    uint64_t incomplete_ = 0;
};

// A decoded picture as the viewer's callback sees it: the luma plane, valid during the call.
struct Picture {
    int width = 0;
    int height = 0;
    const uint8_t* y = nullptr;
    int y_stride = 0;
};

}  // namespace zr::testing
