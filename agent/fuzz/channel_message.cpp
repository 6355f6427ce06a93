// A text message on the viewer's control or files channel, read by the depth-limited parser
// every channel handler starts with, then printed back as the agent prints what it keeps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto v = zr::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (v) {
        zr::json copy = *v;
        (void)zr::to_compact(copy);
    }
    return 0;
}
