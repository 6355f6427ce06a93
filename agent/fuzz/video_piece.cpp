// The header of a video piece on the data channel.
#include "video/video_piece.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)zr::parse_video_piece_header(std::span<const uint8_t>(data, size));
    return 0;
}
