// A message on the viewer's input channel, text or binary, with and without paste allowed.
#include "control/input_message.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool is_text = data[0] & 1;
    bool paste = data[0] & 2;
    (void)zr::parse_input_message(std::span<const uint8_t>(data + 1, size - 1), is_text, paste);
    return 0;
}
