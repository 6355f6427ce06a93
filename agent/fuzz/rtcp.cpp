// A compound RTCP packet from the viewer.
#include "webrtc/rtcp.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)zr::webrtc::parse_rtcp_compound(std::span<const uint8_t>(data, size));
    return 0;
}
