#pragma once
// BGRA -> I420 (BT.601 limited range) with an optional box-filter shrink, in integer arithmetic.
#include <cstddef>
#include <cstdint>
#include <utility>

namespace zr {

// The output size for a source of (w, h) under a pixel budget (UINT64_MAX = unlimited).
std::pair<uint64_t, uint64_t> budget_size(uint64_t w, uint64_t h, uint64_t budget);

// Bytes per source row for a frame of (w, h) carrying `len` pixel bytes.
size_t source_stride(size_t w, size_t h, size_t len);

struct BgraSource {
    const uint8_t* data = nullptr;
    size_t len = 0;     // bytes at or past len are never read
    size_t stride = 0;  // bytes per row
    size_t width = 0;
    size_t height = 0;
};

struct I420Planes {
    uint8_t* y = nullptr;  // width bytes per row
    uint8_t* u = nullptr;  // width / 2 bytes per row
    uint8_t* v = nullptr;
    size_t width = 0;   // even
    size_t height = 0;  // even
};

// True when converting src into a destination of (width, height), one to one or by the box
// filter, writes every sample; otherwise the samples whose source bytes are missing keep their
// values.
bool converts_every_sample(const BgraSource& src, size_t width, size_t height, bool one_to_one);

// One to one over the destination's size; samples whose source bytes are missing are left as
// they are.
void convert_bgra_to_i420(const BgraSource& src, const I420Planes& dst);

// Box-filter shrink from the source size to the destination size, converting on the way.
void box_scale_bgra_to_i420(const BgraSource& src, const I420Planes& dst);

// The per-pixel formulas, for tests and slow paths.
inline uint8_t bt601_y(int r, int g, int b) {
    return uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline uint8_t bt601_u(int r, int g, int b) {
    return uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline uint8_t bt601_v(int r, int g, int b) {
    return uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

}  // namespace zr
