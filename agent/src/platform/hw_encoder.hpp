#pragma once
// The hardware H.264 encoder transform as the encoder session drives it: media types, codec
// settings, stream messages, samples in, bitstream out, and the event queue of asynchronous
// transforms. Each call is one call of the transform; the session's logic lives above it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zr::platform {

struct HwOutputType {
    uint32_t avg_bitrate = 0;
    uint32_t width = 0, height = 0;
    uint32_t fps = 1;
    uint32_t profile = 100;  // High
};

struct HwInputType {
    uint32_t width = 0, height = 0;
    uint32_t fps = 1;
    uint32_t stride = 0;
};

enum class HwCodecSetting {
    low_latency,
    rate_control_cbr,
    mean_bitrate,
    b_picture_count,
    force_keyframe
};

enum class HwMessage { flush, begin_streaming, start_of_stream, end_of_stream, end_streaming };

struct HwStreamInfo {
    uint32_t size = 0;
    uint32_t alignment = 0;
    bool provides_samples = false;  // output only: the transform allocates its own samples
};

enum class HwOutputStatus { sample, no_sample, stream_change, need_more_input };

struct HwOutput {
    HwOutputStatus status = HwOutputStatus::no_sample;
    std::vector<uint8_t> bytes;  // with HwOutputStatus::sample
};

enum class HwEventKind { need_input, have_output, other };

struct HwEvent {
    HwEventKind kind = HwEventKind::other;
    std::optional<std::string> failure;  // the event's status was a failure (or unreadable)
};

class HwTransform {
  public:
    virtual ~HwTransform() = default;
    // The transform's asynchronous attribute; nullopt when it is absent.
    virtual Result<std::optional<uint32_t>> async_attribute() = 0;
    virtual Result<void> unlock_async() = 0;
    virtual Result<void> set_output_type(const HwOutputType& t) = 0;
    virtual Result<void> set_input_type(const HwInputType& t) = 0;
    // Error when the transform has no codec settings interface.
    virtual Result<void> codec_api() = 0;
    virtual Result<void> set_codec_value(HwCodecSetting s, uint32_t value) = 0;
    virtual Result<HwStreamInfo> input_stream_info() = 0;
    virtual Result<HwStreamInfo> output_stream_info() = 0;
    virtual Result<void> event_generator() = 0;
    virtual Result<void> send_message(HwMessage m) = 0;
    // One sample: the frame bytes in a buffer of `buffer_size` (aligned when alignment > 1).
    virtual Result<void> process_input(std::span<const uint8_t> frame, uint32_t buffer_size,
                                       uint32_t alignment, uint64_t sample_time,
                                       uint64_t duration) = 0;
    // One output call; `supply` is the sample size to hand in, or nullopt for none.
    virtual Result<HwOutput> process_output(std::optional<uint32_t> supply, uint32_t alignment) = 0;
    virtual Result<void> set_first_available_output_type() = 0;
    // The next event without waiting; nullopt when none is queued.
    virtual Result<std::optional<HwEvent>> next_event() = 0;
};

struct FoundTransform {
    std::unique_ptr<HwTransform> transform;
    std::string name;  // "unnamed MFT" when it has none
};

class HwEncoderPlatform {
  public:
    virtual ~HwEncoderPlatform() = default;
    // The calling thread joins the multithreaded apartment.
    virtual Result<void> init_thread() = 0;
    // Media Foundation start-up; called once per process.
    virtual Result<void> startup() = 0;
    virtual Result<FoundTransform> find_hardware_encoder() = 0;
};

// On Linux there is no hardware encoder transform: the search finds none.
std::shared_ptr<HwEncoderPlatform> system_hw_encoder();
void set_hw_encoder_for_tests(std::shared_ptr<HwEncoderPlatform> platform);

}  // namespace zr::platform
