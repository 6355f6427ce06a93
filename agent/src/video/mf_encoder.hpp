#pragma once
// Hardware H.264 encoder session over the platform's encoder transform.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zr {

namespace platform {
class HwTransform;
class HwEncoderPlatform;
}  // namespace platform

// Starts Media Foundation once per process; later calls return the stored outcome.
Result<void> mf_startup_once(platform::HwEncoderPlatform& p);

class MfEncoder {
  public:
    MfEncoder();
    MfEncoder(MfEncoder&&) noexcept;
    MfEncoder& operator=(MfEncoder&&) noexcept;
    ~MfEncoder();

    std::string name;
    std::vector<uint8_t> nv12;
    std::unique_ptr<platform::HwTransform> transform;
    bool async = false;  // the transform posts need-input / have-output events
    uint64_t next_sample_time = 0;
    uint64_t fed = 0;
    uint64_t produced = 0;
    uint64_t empty_streak = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 1;
    uint32_t input_buffer_size = 0;
    uint32_t input_alignment = 0;
    uint32_t need_input = 0;
    bool streaming = false;
    bool began = false;  // the stream messages were sent: closing sends the end messages

    void close();
};

Result<MfEncoder> mf_open_encoder(uint64_t width, uint64_t height, uint32_t bitrate_bps,
                                  uint32_t fps);
Result<std::vector<uint8_t>> mf_encode_frame(MfEncoder& enc, std::span<const uint8_t> y,
                                             std::span<const uint8_t> u,
                                             std::span<const uint8_t> v);
// One output call and what follows from it; true when more output may follow at once.
Result<bool> mf_take_output(MfEncoder& enc, std::vector<uint8_t>& out, uint64_t& renegotiations);
bool mf_set_bitrate(MfEncoder& enc, uint32_t bitrate_bps, uint32_t fps);
bool mf_force_keyframe(MfEncoder& enc);

// Opens a 1280x720 session once and reports whether it worked (logged).
bool probe_hardware_encoder();

}  // namespace zr
