// Linux has no Media Foundation: the transform search finds no hardware H.264 encoder, and
// the software encoder serves.
#include <mutex>

#include "platform/hw_encoder.hpp"

namespace zr::platform {

namespace {

class NoHardwareEncoder final : public HwEncoderPlatform {
  public:
    Result<void> init_thread() override { return {}; }
    Result<void> startup() override { return {}; }
    Result<FoundTransform> find_hardware_encoder() override {
        return fail("no hardware H.264 encoder registered");
    }
};

std::mutex mu;
std::shared_ptr<HwEncoderPlatform> override_platform;

}  // namespace

std::shared_ptr<HwEncoderPlatform> system_hw_encoder() {
    {
        std::lock_guard lk(mu);
        if (override_platform) return override_platform;
    }
    static auto sys = std::make_shared<NoHardwareEncoder>();
    return sys;
}

void set_hw_encoder_for_tests(std::shared_ptr<HwEncoderPlatform> platform) {
    std::lock_guard lk(mu);
    override_platform = std::move(platform);
}

}  // namespace zr::platform
