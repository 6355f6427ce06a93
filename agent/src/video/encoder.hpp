#pragma once
// H.264 encoder front end: OpenH264 in software, or the platform's hardware encoder.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zr {

class MfEncoder;

class VideoEncoder {
  public:
    VideoEncoder(VideoEncoder&&) noexcept;
    VideoEncoder& operator=(VideoEncoder&&) noexcept;
    ~VideoEncoder();

    uint64_t width() const { return width_; }
    uint64_t height() const { return height_; }
    bool is_hardware() const;
    // "OpenH264 (software)" or "Media Foundation (hardware)".
    std::string_view backend_name() const;

    // Next frame is an IDR. False only when the hardware encoder refused.
    bool force_keyframe();
    // Live bitrate change; only the hardware back end can (false otherwise or when refused).
    bool set_bitrate(uint32_t bitrate_bps, uint32_t fps);

    struct Impl;

  private:
    friend Result<VideoEncoder> open_video_encoder(uint64_t, uint64_t, uint32_t, uint32_t);
    friend Result<std::vector<uint8_t>> encode_video_frame(VideoEncoder&, std::span<const uint8_t>,
                                                           std::span<const uint8_t>,
                                                           std::span<const uint8_t>);
    VideoEncoder() = default;
    uint64_t width_ = 0;
    uint64_t height_ = 0;
    std::unique_ptr<Impl> impl_;
};

Result<VideoEncoder> open_video_encoder(uint64_t width, uint64_t height, uint32_t bitrate_bps,
                                        uint32_t fps);

// One I420 frame of the encoder's size, tightly packed -> Annex B bytes (empty when skipped).
Result<std::vector<uint8_t>> encode_video_frame(VideoEncoder& enc, std::span<const uint8_t> y,
                                                std::span<const uint8_t> u,
                                                std::span<const uint8_t> v);

// Runs the hardware probe once per process; later calls return its stored result.
bool hardware_encoder_available();

// ZR_WIN_HWENC present with a text value (any, even empty).
bool hardware_encoding_requested();

}  // namespace zr
