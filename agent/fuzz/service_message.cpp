// One text frame of the service, as the signaling reader hands it over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/service_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)zr::parse_service_frame(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
