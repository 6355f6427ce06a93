#pragma once
// The receiving end of the agent's video, for the test viewer: RTP H.264 (RFC 6184 mode 1) back
// into access units, data-channel video pieces back into frames, and an OpenH264 decoder.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace zr::testing {

struct AccessUnit {
    std::vector<uint8_t> annexb;  // NAL units with 4-byte start codes
    uint32_t timestamp = 0;
    bool keyframe = false;  // holds an IDR slice
    bool complete = true;   // no sequence gap and no broken fragment inside
};

class RtpH264Depacketizer {
  public:
    // Feeds one RTP packet; returns the access unit its marker bit ends. Packets of another
    // timestamp also end the unit in progress (the marker was lost).
    std::vector<AccessUnit> push(std::span<const uint8_t> rtp);

  private:
    void add_nal(std::span<const uint8_t> nal);
    AccessUnit cur_;
    bool open_ = false;
    bool in_fu_ = false;
    std::optional<uint16_t> last_seq_;
};

struct PieceFrame {
    uint16_t frame_number = 0;
    bool keyframe = false;
    std::vector<uint8_t> data;
};

// Reassembles "video" channel pieces by frame number and piece index.
class PieceAssembler {
  public:
    // A message that is not a piece is an error; a finished frame is returned when its last piece
    // arrives with every piece before it.
    Result<std::optional<PieceFrame>> push(std::span<const uint8_t> message);
    uint64_t incomplete_frames() const { return incomplete_; }

  private:
    std::optional<uint16_t> frame_;
    bool keyframe_ = false;
    uint16_t next_index_ = 0;
    bool broken_ = false;
    std::vector<uint8_t> data_;
    uint64_t incomplete_ = 0;
};

struct Picture {
    int width = 0;
    int height = 0;
    // The luma plane, valid until the decoder's next call.
    const uint8_t* y = nullptr;
    int y_stride = 0;
};

class H264Decoder {
  public:
    static Result<std::unique_ptr<H264Decoder>> create();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // Decodes one access unit; a picture when one came out.
    Result<std::optional<Picture>> decode(std::span<const uint8_t> annexb);

    struct Impl;

  private:
    explicit H264Decoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zr::testing
