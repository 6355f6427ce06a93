#pragma once
// A scripted hardware encoder transform: tests queue its outputs and events and read back
// what the session asked of it.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/hw_encoder.hpp"

namespace zr::platform {

struct FakeTransformLog {
    std::vector<HwMessage> messages;
    std::vector<std::pair<HwCodecSetting, uint32_t>> codec_values;
    std::vector<HwOutputType> output_types;
    std::vector<HwInputType> input_types;
    struct Input {
        size_t bytes;
        uint32_t buffer_size;
        uint64_t time, duration;
    };
    std::vector<Input> inputs;
    int renegotiations = 0;
};

class FakeTransform final : public HwTransform {
  public:
    explicit FakeTransform(std::shared_ptr<FakeTransformLog> log) : log_(std::move(log)) {}

    std::optional<uint32_t> async_value;
    bool has_codec_api = true;
    bool refuse_keyframe = false;
    HwStreamInfo input_info{0, 0, false};
    HwStreamInfo output_info{4096, 0, false};
    // Outputs handed out one per call; when empty, "need more input".
    std::deque<Result<HwOutput>> outputs;
    // Events handed out one per poll; when empty, none is queued.
    std::deque<HwEvent> events;

    Result<std::optional<uint32_t>> async_attribute() override { return async_value; }
    Result<void> unlock_async() override { return {}; }
    Result<void> set_output_type(const HwOutputType& t) override {
        log_->output_types.push_back(t);
        return {};
    }
    Result<void> set_input_type(const HwInputType& t) override {
        log_->input_types.push_back(t);
        return {};
    }
    Result<void> codec_api() override {
        if (!has_codec_api) return fail("no such interface");
        return {};
    }
    Result<void> set_codec_value(HwCodecSetting s, uint32_t v) override {
        if (s == HwCodecSetting::force_keyframe && refuse_keyframe) return fail("refused");
        log_->codec_values.emplace_back(s, v);
        return {};
    }
    Result<HwStreamInfo> input_stream_info() override { return input_info; }
    Result<HwStreamInfo> output_stream_info() override { return output_info; }
    Result<void> event_generator() override { return {}; }
    Result<void> send_message(HwMessage m) override {
        log_->messages.push_back(m);
        return {};
    }
    Result<void> process_input(std::span<const uint8_t> frame, uint32_t buffer_size, uint32_t,
                               uint64_t time, uint64_t duration) override {
        log_->inputs.push_back({frame.size(), buffer_size, time, duration});
        return {};
    }
    Result<HwOutput> process_output(std::optional<uint32_t>, uint32_t) override {
        if (outputs.empty()) return HwOutput{HwOutputStatus::need_more_input, {}};
        auto r = std::move(outputs.front());
        outputs.pop_front();
        return r;
    }
    Result<void> set_first_available_output_type() override {
        ++log_->renegotiations;
        return {};
    }
    Result<std::optional<HwEvent>> next_event() override {
        if (events.empty()) return std::optional<HwEvent>{};
        auto e = events.front();
        events.pop_front();
        return std::optional<HwEvent>(e);
    }

  private:
    std::shared_ptr<FakeTransformLog> log_;
};

// Hands out one prepared transform per search; none left means no encoder registered.
class FakeHwEncoderPlatform final : public HwEncoderPlatform {
  public:
    std::deque<std::unique_ptr<FakeTransform>> transforms;
    std::string name = "Fake H.264 Encoder MFT";

    Result<void> init_thread() override { return {}; }
    Result<void> startup() override { return {}; }
    Result<FoundTransform> find_hardware_encoder() override {
        if (transforms.empty()) return fail("no hardware H.264 encoder registered");
        auto t = std::move(transforms.front());
        transforms.pop_front();
        return FoundTransform{std::move(t), name};
    }
};

}  // namespace zr::platform
