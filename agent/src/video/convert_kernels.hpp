#pragma once
// Row kernels of the frame conversion, written for SSE2 (every x86-64 CPU) and AVX2 (taken when
// the CPU has it). All give exactly the integer results of the per-pixel formulas.
#include <cstddef>
#include <cstdint>

namespace zr::kernels {

// B, G and R of a pixel spread into 11-bit fields (R in the top ten bits), so that the sums of up
// to four pixels add as one word without carries.
inline uint32_t spread(uint32_t p) {
    return (p & 0xff) | ((p & 0xff00) << 3) | ((p & 0xff0000) << 6);
}

// floor(s / n) as (s * m) >> 16 with m = ceil(2^16 / n): exact for n <= 16 and s <= 255 n.
inline uint16_t recip16(uint32_t n) {
    return uint16_t((65536 + n - 1) / n);
}

struct RowKernels {
    const char* name;
    // Two source rows of 2n pixels: two rows of luma, and the n blocks' U and V.
    void (*block_row)(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                      uint8_t* v, size_t n);
    // Exact halving of 2n source pixels from one or two rows: n luma samples and the boxes'
    // spread sums.
    void (*halve_row1)(const uint8_t* s0, uint8_t* y, uint32_t* sums, size_t n);
    void (*halve_row2)(const uint8_t* s0, const uint8_t* s1, uint8_t* y, uint32_t* sums, size_t n);
    // Spread pixels of one row, or of two rows added.
    void (*spread_row)(const uint8_t* s, uint32_t* f, size_t n);
    void (*spread_rows)(const uint8_t* s0, const uint8_t* s1, uint32_t* f, size_t n);
    // Boxes of one or two columns over spread column sums f: box d starts at x0[d] and takes the
    // next column when second[d] is all ones; mul[d] = 4 / the box's pixel count (1, 2 or 4).
    // Gives luma and keeps each box's sums. f is read one word past the last box start.
    void (*tiny_row)(const uint32_t* f, const uint32_t* x0, const uint32_t* second,
                     const uint16_t* mul, uint8_t* y, uint32_t* sums, size_t n);
    // Chroma of n blocks, each the sums of two boxes of the row above and two of the row below;
    // m[c] = recip16 of the block's pixel count (at most 16).
    void (*tiny_chroma)(const uint32_t* top, const uint32_t* bot, const uint16_t* m, uint8_t* u,
                        uint8_t* v, size_t n);
};

// The kernels in use: AVX2 when the CPU has it, unless ZR_SIMD=sse2 asks for the baseline.
// The switch is read at first use, and again by choose_kernels.
const RowKernels& row_kernels();
void choose_kernels();

}  // namespace zr::kernels
