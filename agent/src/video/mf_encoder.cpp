#include "video/mf_encoder.hpp"

namespace zr {

namespace platform {
class HwTransform {
public:
    virtual ~HwTransform() = default;
};
}  // namespace platform

MfEncoder::MfEncoder() = default;
MfEncoder::MfEncoder(MfEncoder&&) noexcept = default;
MfEncoder& MfEncoder::operator=(MfEncoder&&) noexcept = default;
MfEncoder::~MfEncoder() = default;
void MfEncoder::close() {}

Result<MfEncoder> mf_open_encoder(uint64_t, uint64_t, uint32_t, uint32_t) {
    return fail("no hardware H.264 encoder registered");
}
Result<std::vector<uint8_t>> mf_encode_frame(MfEncoder&, std::span<const uint8_t>,
                                             std::span<const uint8_t>, std::span<const uint8_t>) {
    return fail("no hardware H.264 encoder registered");
}
bool mf_set_bitrate(MfEncoder&, uint32_t, uint32_t) { return false; }
bool mf_force_keyframe(MfEncoder&) { return false; }
bool probe_hardware_encoder() { return false; }

}  // namespace zr
