// Every kernel has a plain version for the last few pixels of a row; the vector loops work in
// whole groups of 8 (SSE2) or 16 (AVX2) output samples.
#pragma GCC optimize("O3")
#include "video/convert_kernels.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/env.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zr::kernels {

namespace plain {

inline uint32_t px32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint8_t luma(uint32_t r, uint32_t g, uint32_t b) {
    return uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline uint8_t chroma_u(int r, int g, int b) {
    return uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline uint8_t chroma_v(int r, int g, int b) {
    return uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

void block_row(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
               uint8_t* v, size_t n) {
    for (size_t x = 0; x < n; ++x) {
        const uint8_t* p[4] = {s0 + 8 * x, s0 + 8 * x + 4, s1 + 8 * x, s1 + 8 * x + 4};
        uint8_t* out[4] = {y0 + 2 * x, y0 + 2 * x + 1, y1 + 2 * x, y1 + 2 * x + 1};
        uint32_t b = 0, g = 0, r = 0;
        for (int k = 0; k < 4; ++k) {
            *out[k] = luma(p[k][2], p[k][1], p[k][0]);
            b += p[k][0], g += p[k][1], r += p[k][2];
        }
        u[x] = chroma_u(int(r / 4), int(g / 4), int(b / 4));
        v[x] = chroma_v(int(r / 4), int(g / 4), int(b / 4));
    }
}

// Luma of a box from its spread sums; mul = 4 / the box's pixel count.
inline uint8_t luma_of_sums(uint32_t s, uint32_t mul) {
    return luma(((s >> 22) * mul) >> 2, (((s >> 11) & 0x7ff) * mul) >> 2, ((s & 0x7ff) * mul) >> 2);
}

void halve_row1(const uint8_t* s0, uint8_t* y, uint32_t* sums, size_t n) {
    for (size_t d = 0; d < n; ++d) {
        sums[d] = spread(px32(s0 + 8 * d)) + spread(px32(s0 + 8 * d + 4));
        y[d] = luma_of_sums(sums[d], 2);
    }
}
void halve_row2(const uint8_t* s0, const uint8_t* s1, uint8_t* y, uint32_t* sums, size_t n) {
    for (size_t d = 0; d < n; ++d) {
        sums[d] = spread(px32(s0 + 8 * d)) + spread(px32(s0 + 8 * d + 4)) +
                  spread(px32(s1 + 8 * d)) + spread(px32(s1 + 8 * d + 4));
        y[d] = luma_of_sums(sums[d], 1);
    }
}
void spread_row(const uint8_t* s, uint32_t* f, size_t n) {
    for (size_t x = 0; x < n; ++x) f[x] = spread(px32(s + 4 * x));
}
void spread_rows(const uint8_t* s0, const uint8_t* s1, uint32_t* f, size_t n) {
    for (size_t x = 0; x < n; ++x) f[x] = spread(px32(s0 + 4 * x)) + spread(px32(s1 + 4 * x));
}
// One box's sum: both columns in one load.
inline uint32_t box_sum(const uint32_t* f, uint32_t x0, uint32_t second) {
    uint64_t pair;
    std::memcpy(&pair, f + x0, 8);
    return uint32_t(pair) + (uint32_t(pair >> 32) & second);
}

void tiny_row(const uint32_t* f, const uint32_t* x0, const uint32_t* second, const uint16_t* mul,
              uint8_t* y, uint32_t* sums, size_t n) {
    for (size_t d = 0; d < n; ++d) {
        sums[d] = box_sum(f, x0[d], second[d]);
        y[d] = luma_of_sums(sums[d], mul[d]);
    }
}
void tiny_chroma(const uint32_t* top, const uint32_t* bot, const uint16_t* m, uint8_t* u,
                 uint8_t* v, size_t n) {
    for (size_t c = 0; c < n; ++c) {
        const uint32_t q[4] = {top[2 * c], top[2 * c + 1], bot[2 * c], bot[2 * c + 1]};
        uint32_t sb = 0, sg = 0, sr = 0;
        for (uint32_t s : q) sb += s & 0x7ff, sg += (s >> 11) & 0x7ff, sr += s >> 22;
        int b = int((sb * m[c]) >> 16), g = int((sg * m[c]) >> 16), r = int((sr * m[c]) >> 16);
        u[c] = chroma_u(r, g, b);
        v[c] = chroma_v(r, g, b);
    }
}

}  // namespace plain

#if defined(__x86_64__)

// Pixels are handled as 32-bit lanes: B and R masked out of a pixel sit in the two 16-bit
// halves of its lane (G and the pad byte likewise after a shift), so one pmaddwd gives a pair
// of weighted terms, exactly.
namespace sse2 {

inline __m128i load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline void store(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Luma from B|R<<16 and G lanes (each channel at most 255).
inline __m128i luma(__m128i br, __m128i g) {
    __m128i s = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(25 | (66 << 16))),
                              _mm_madd_epi16(g, _mm_set1_epi32(129)));
    return _mm_srli_epi32(_mm_add_epi32(s, _mm_set1_epi32(128 + (16 << 8))), 8);
}

// U or V from average B|R<<16 and G lanes: (kbr . (B, R) + kg G + 128) >> 8, plus 128.
inline __m128i chroma(__m128i br, __m128i g, int kb, int kr, int kg) {
    __m128i s = _mm_add_epi32(
        _mm_madd_epi16(br, _mm_set1_epi32(int(uint16_t(kb) | (uint32_t(uint16_t(kr)) << 16)))),
        _mm_madd_epi16(g, _mm_set1_epi32(int(uint16_t(kg)))));
    return _mm_srli_epi32(_mm_add_epi32(s, _mm_set1_epi32(128 + (128 << 8))), 8);
}

// Eight 32-bit lanes of byte values to eight bytes.
inline void store8(uint8_t* p, __m128i a, __m128i b) {
    __m128i w = _mm_packs_epi32(a, b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(w, w));
}

// Adds each pair of neighbouring lanes (16-bit halves apart) and keeps the even results: two
// registers of four lanes give four pair sums in order.
inline __m128i pair_sums16(__m128i a, __m128i b) {
    a = _mm_add_epi16(a, _mm_srli_epi64(a, 32));
    b = _mm_add_epi16(b, _mm_srli_epi64(b, 32));
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline __m128i pair_sums32(__m128i a, __m128i b) {
    a = _mm_add_epi32(a, _mm_srli_epi64(a, 32));
    b = _mm_add_epi32(b, _mm_srli_epi64(b, 32));
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}

inline __m128i spread(__m128i p) {
    __m128i b = _mm_and_si128(p, _mm_set1_epi32(0xff));
    __m128i g = _mm_slli_epi32(_mm_and_si128(p, _mm_set1_epi32(0xff00)), 3);
    __m128i r = _mm_slli_epi32(_mm_and_si128(p, _mm_set1_epi32(0xff0000)), 6);
    return _mm_or_si128(_mm_or_si128(b, g), r);
}

// Spread sums to B|R<<16 and G lanes.
inline __m128i sums_br(__m128i s) {
    return _mm_or_si128(_mm_and_si128(s, _mm_set1_epi32(0x7ff)),
                        _mm_and_si128(_mm_srli_epi32(s, 6), _mm_set1_epi32(0x03ff0000)));
}
inline __m128i sums_g(__m128i s) {
    return _mm_and_si128(_mm_srli_epi32(s, 11), _mm_set1_epi32(0x7ff));
}

void block_row(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
               uint8_t* v, size_t n) {
    const __m128i m = _mm_set1_epi32(0x00ff00ff);
    size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        __m128i yt[4], yb[4], br[4], g[4];
        for (int k = 0; k < 4; ++k) {
            __m128i t = load(s0 + 8 * x + 16 * k), b = load(s1 + 8 * x + 16 * k);
            __m128i tbr = _mm_and_si128(t, m), tg = _mm_and_si128(_mm_srli_epi32(t, 8), m);
            __m128i bbr = _mm_and_si128(b, m), bg = _mm_and_si128(_mm_srli_epi32(b, 8), m);
            yt[k] = luma(tbr, tg);
            yb[k] = luma(bbr, bg);
            br[k] = _mm_add_epi16(tbr, bbr);
            g[k] = _mm_add_epi16(tg, bg);  // the pad byte's sum sits beside G, weighted 0
        }
        store(y0 + 2 * x,
              _mm_packus_epi16(_mm_packs_epi32(yt[0], yt[1]), _mm_packs_epi32(yt[2], yt[3])));
        store(y1 + 2 * x,
              _mm_packus_epi16(_mm_packs_epi32(yb[0], yb[1]), _mm_packs_epi32(yb[2], yb[3])));
        __m128i ba = _mm_srli_epi16(pair_sums16(br[0], br[1]), 2);
        __m128i bb = _mm_srli_epi16(pair_sums16(br[2], br[3]), 2);
        __m128i ga = _mm_srli_epi16(pair_sums16(g[0], g[1]), 2);
        __m128i gb = _mm_srli_epi16(pair_sums16(g[2], g[3]), 2);
        store8(u + x, chroma(ba, ga, 112, -38, -74), chroma(bb, gb, 112, -38, -74));
        store8(v + x, chroma(ba, ga, -18, 112, -94), chroma(bb, gb, -18, 112, -94));
    }
    plain::block_row(s0 + 8 * x, s1 + 8 * x, y0 + 2 * x, y1 + 2 * x, u + x, v + x, n - x);
}

// Luma of boxes of 2^k pixels from their spread sums.
inline __m128i luma_of_sums(__m128i s, int k) {
    return luma(_mm_srli_epi16(sums_br(s), k), _mm_srli_epi32(sums_g(s), k));
}

template <int ROWS>
void halve_row(const uint8_t* s0, const uint8_t* s1, uint8_t* y, uint32_t* sums, size_t n) {
    size_t d = 0;
    for (; d + 8 <= n; d += 8) {
        __m128i p[4];
        for (int k = 0; k < 4; ++k) {
            p[k] = spread(load(s0 + 8 * d + 16 * k));
            if constexpr (ROWS == 2) p[k] = _mm_add_epi32(p[k], spread(load(s1 + 8 * d + 16 * k)));
        }
        __m128i a = pair_sums32(p[0], p[1]), b = pair_sums32(p[2], p[3]);
        store(sums + d, a);
        store(sums + d + 4, b);
        store8(y + d, luma_of_sums(a, ROWS), luma_of_sums(b, ROWS));
    }
    if constexpr (ROWS == 2)
        plain::halve_row2(s0 + 8 * d, s1 + 8 * d, y + d, sums + d, n - d);
    else
        plain::halve_row1(s0 + 8 * d, y + d, sums + d, n - d);
}
void halve_row1(const uint8_t* s0, uint8_t* y, uint32_t* sums, size_t n) {
    halve_row<1>(s0, s0, y, sums, n);
}
void halve_row2(const uint8_t* s0, const uint8_t* s1, uint8_t* y, uint32_t* sums, size_t n) {
    halve_row<2>(s0, s1, y, sums, n);
}

void spread_row(const uint8_t* s, uint32_t* f, size_t n) {
    size_t x = 0;
    for (; x + 4 <= n; x += 4) store(f + x, spread(load(s + 4 * x)));
    plain::spread_row(s + 4 * x, f + x, n - x);
}
void spread_rows(const uint8_t* s0, const uint8_t* s1, uint32_t* f, size_t n) {
    size_t x = 0;
    for (; x + 4 <= n; x += 4)
        store(f + x, _mm_add_epi32(spread(load(s0 + 4 * x)), spread(load(s1 + 4 * x))));
    plain::spread_rows(s0 + 4 * x, s1 + 4 * x, f + x, n - x);
}

// Luma of boxes from spread sums s, each scaled by its lane's mul (B|R halves and G alike).
inline __m128i luma_scaled(__m128i s, __m128i mul) {
    __m128i br = _mm_srli_epi16(_mm_mullo_epi16(sums_br(s), mul), 2);
    __m128i g = _mm_srli_epi32(_mm_mullo_epi16(sums_g(s), mul), 2);
    return luma(br, g);
}

void tiny_row(const uint32_t* f, const uint32_t* x0, const uint32_t* second, const uint16_t* mul,
              uint8_t* y, uint32_t* sums, size_t n) {
    size_t d = 0;
    for (; d + 8 <= n; d += 8) {
        uint32_t v[8];
        for (size_t k = 0; k < 8; ++k) v[k] = plain::box_sum(f, x0[d + k], second[d + k]);
        __m128i a = _mm_setr_epi32(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
        __m128i b = _mm_setr_epi32(int(v[4]), int(v[5]), int(v[6]), int(v[7]));
        store(sums + d, a);
        store(sums + d + 4, b);
        __m128i mv = load(mul + d);
        store8(y + d, luma_scaled(a, _mm_unpacklo_epi16(mv, mv)),
               luma_scaled(b, _mm_unpackhi_epi16(mv, mv)));
    }
    plain::tiny_row(f, x0 + d, second + d, mul + d, y + d, sums + d, n - d);
}

// B|R<<16 and G lanes of boxes' spread sums, the rows above and below added.
inline void box_fields(const uint32_t* top, const uint32_t* bot, __m128i& br, __m128i& g) {
    __m128i t = load(top), b = load(bot);
    br = _mm_add_epi16(sums_br(t), sums_br(b));
    g = _mm_add_epi16(sums_g(t), sums_g(b));
}

void tiny_chroma(const uint32_t* top, const uint32_t* bot, const uint16_t* m, uint8_t* u,
                 uint8_t* v, size_t n) {
    size_t c = 0;
    for (; c + 8 <= n; c += 8) {
        __m128i br[4], g[4];
        for (int k = 0; k < 4; ++k)
            box_fields(top + 2 * c + 4 * k, bot + 2 * c + 4 * k, br[k], g[k]);
        // Block sums (at most 16 pixels, 4080 a channel) times ceil(2^16 / count), high half.
        __m128i mv = load(m + c);
        __m128i m0 = _mm_unpacklo_epi16(mv, mv), m1 = _mm_unpackhi_epi16(mv, mv);
        __m128i ba = _mm_mulhi_epu16(pair_sums16(br[0], br[1]), m0);
        __m128i bb = _mm_mulhi_epu16(pair_sums16(br[2], br[3]), m1);
        __m128i ga = _mm_mulhi_epu16(pair_sums16(g[0], g[1]), m0);
        __m128i gb = _mm_mulhi_epu16(pair_sums16(g[2], g[3]), m1);
        store8(u + c, chroma(ba, ga, 112, -38, -74), chroma(bb, gb, 112, -38, -74));
        store8(v + c, chroma(ba, ga, -18, 112, -94), chroma(bb, gb, -18, 112, -94));
    }
    plain::tiny_chroma(top + 2 * c, bot + 2 * c, m + c, u + c, v + c, n - c);
}

}  // namespace sse2

// The same in 256-bit registers. Packing works within 128-bit halves, so results are put back
// in order with a lane permute.
#define ZR_AVX2 __attribute__((target("avx2")))
namespace avx2 {

ZR_AVX2 inline __m256i load(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
ZR_AVX2 inline void store(void* p, __m256i v) {
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

ZR_AVX2 inline __m256i luma(__m256i br, __m256i g) {
    __m256i s = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(25 | (66 << 16))),
                                 _mm256_madd_epi16(g, _mm256_set1_epi32(129)));
    return _mm256_srli_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128 + (16 << 8))), 8);
}

ZR_AVX2 inline __m256i chroma(__m256i br, __m256i g, int kb, int kr, int kg) {
    __m256i s = _mm256_add_epi32(
        _mm256_madd_epi16(br,
                          _mm256_set1_epi32(int(uint16_t(kb) | (uint32_t(uint16_t(kr)) << 16)))),
        _mm256_madd_epi16(g, _mm256_set1_epi32(int(uint16_t(kg)))));
    return _mm256_srli_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128 + (128 << 8))), 8);
}

// Eight 32-bit lanes of byte values, in order, to eight bytes.
ZR_AVX2 inline void store8(uint8_t* p, __m256i a) {
    __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(w, w));
}
// Two registers of eight 32-bit lanes each, in order, to sixteen bytes.
ZR_AVX2 inline void store16(uint8_t* p, __m256i a, __m256i b) {
    __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1)));
}

// Even lanes of a and then of b, in order.
ZR_AVX2 inline __m256i evens(__m256i a, __m256i b) {
    const __m256i idx = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    return _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(a, idx),
                                     _mm256_permutevar8x32_epi32(b, idx), 0x20);
}
ZR_AVX2 inline __m256i pair_sums16(__m256i a, __m256i b) {
    return evens(_mm256_add_epi16(a, _mm256_srli_epi64(a, 32)),
                 _mm256_add_epi16(b, _mm256_srli_epi64(b, 32)));
}
ZR_AVX2 inline __m256i pair_sums32(__m256i a, __m256i b) {
    return evens(_mm256_add_epi32(a, _mm256_srli_epi64(a, 32)),
                 _mm256_add_epi32(b, _mm256_srli_epi64(b, 32)));
}

ZR_AVX2 inline __m256i spread(__m256i p) {
    __m256i b = _mm256_and_si256(p, _mm256_set1_epi32(0xff));
    __m256i g = _mm256_slli_epi32(_mm256_and_si256(p, _mm256_set1_epi32(0xff00)), 3);
    __m256i r = _mm256_slli_epi32(_mm256_and_si256(p, _mm256_set1_epi32(0xff0000)), 6);
    return _mm256_or_si256(_mm256_or_si256(b, g), r);
}
ZR_AVX2 inline __m256i sums_br(__m256i s) {
    return _mm256_or_si256(
        _mm256_and_si256(s, _mm256_set1_epi32(0x7ff)),
        _mm256_and_si256(_mm256_srli_epi32(s, 6), _mm256_set1_epi32(0x03ff0000)));
}
ZR_AVX2 inline __m256i sums_g(__m256i s) {
    return _mm256_and_si256(_mm256_srli_epi32(s, 11), _mm256_set1_epi32(0x7ff));
}

ZR_AVX2 void block_row(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                       uint8_t* v, size_t n) {
    const __m256i m = _mm256_set1_epi32(0x00ff00ff);
    size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        __m256i yt[4], yb[4], br[4], g[4];
        for (int k = 0; k < 4; ++k) {
            __m256i t = load(s0 + 8 * x + 32 * k), b = load(s1 + 8 * x + 32 * k);
            __m256i tbr = _mm256_and_si256(t, m), tg = _mm256_and_si256(_mm256_srli_epi32(t, 8), m);
            __m256i bbr = _mm256_and_si256(b, m), bg = _mm256_and_si256(_mm256_srli_epi32(b, 8), m);
            yt[k] = luma(tbr, tg);
            yb[k] = luma(bbr, bg);
            br[k] = _mm256_add_epi16(tbr, bbr);
            g[k] = _mm256_add_epi16(tg, bg);
        }
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        store(y0 + 2 * x,
              _mm256_permutevar8x32_epi32(_mm256_packus_epi16(_mm256_packs_epi32(yt[0], yt[1]),
                                                              _mm256_packs_epi32(yt[2], yt[3])),
                                          order));
        store(y1 + 2 * x,
              _mm256_permutevar8x32_epi32(_mm256_packus_epi16(_mm256_packs_epi32(yb[0], yb[1]),
                                                              _mm256_packs_epi32(yb[2], yb[3])),
                                          order));
        __m256i ba = _mm256_srli_epi16(pair_sums16(br[0], br[1]), 2);
        __m256i bb = _mm256_srli_epi16(pair_sums16(br[2], br[3]), 2);
        __m256i ga = _mm256_srli_epi16(pair_sums16(g[0], g[1]), 2);
        __m256i gb = _mm256_srli_epi16(pair_sums16(g[2], g[3]), 2);
        store16(u + x, chroma(ba, ga, 112, -38, -74), chroma(bb, gb, 112, -38, -74));
        store16(v + x, chroma(ba, ga, -18, 112, -94), chroma(bb, gb, -18, 112, -94));
    }
    sse2::block_row(s0 + 8 * x, s1 + 8 * x, y0 + 2 * x, y1 + 2 * x, u + x, v + x, n - x);
}

ZR_AVX2 inline __m256i luma_of_sums(__m256i s, int k) {
    return luma(_mm256_srli_epi16(sums_br(s), k), _mm256_srli_epi32(sums_g(s), k));
}

template <int ROWS>
ZR_AVX2 void halve_row(const uint8_t* s0, const uint8_t* s1, uint8_t* y, uint32_t* sums, size_t n) {
    size_t d = 0;
    for (; d + 16 <= n; d += 16) {
        __m256i p[4];
        for (int k = 0; k < 4; ++k) {
            p[k] = spread(load(s0 + 8 * d + 32 * k));
            if constexpr (ROWS == 2)
                p[k] = _mm256_add_epi32(p[k], spread(load(s1 + 8 * d + 32 * k)));
        }
        __m256i a = pair_sums32(p[0], p[1]), b = pair_sums32(p[2], p[3]);
        store(sums + d, a);
        store(sums + d + 8, b);
        store16(y + d, luma_of_sums(a, ROWS), luma_of_sums(b, ROWS));
    }
    if constexpr (ROWS == 2)
        sse2::halve_row2(s0 + 8 * d, s1 + 8 * d, y + d, sums + d, n - d);
    else
        sse2::halve_row1(s0 + 8 * d, y + d, sums + d, n - d);
}
ZR_AVX2 void halve_row1(const uint8_t* s0, uint8_t* y, uint32_t* sums, size_t n) {
    halve_row<1>(s0, s0, y, sums, n);
}
ZR_AVX2 void halve_row2(const uint8_t* s0, const uint8_t* s1, uint8_t* y, uint32_t* sums,
                        size_t n) {
    halve_row<2>(s0, s1, y, sums, n);
}

ZR_AVX2 void spread_row(const uint8_t* s, uint32_t* f, size_t n) {
    size_t x = 0;
    for (; x + 8 <= n; x += 8) store(f + x, spread(load(s + 4 * x)));
    sse2::spread_row(s + 4 * x, f + x, n - x);
}
ZR_AVX2 void spread_rows(const uint8_t* s0, const uint8_t* s1, uint32_t* f, size_t n) {
    size_t x = 0;
    for (; x + 8 <= n; x += 8)
        store(f + x, _mm256_add_epi32(spread(load(s0 + 4 * x)), spread(load(s1 + 4 * x))));
    sse2::spread_rows(s0 + 4 * x, s1 + 4 * x, f + x, n - x);
}

ZR_AVX2 inline __m256i luma_scaled(__m256i s, __m256i mul) {
    __m256i br = _mm256_srli_epi16(_mm256_mullo_epi16(sums_br(s), mul), 2);
    __m256i g = _mm256_srli_epi32(_mm256_mullo_epi16(sums_g(s), mul), 2);
    return luma(br, g);
}

ZR_AVX2 void tiny_row(const uint32_t* f, const uint32_t* x0, const uint32_t* second,
                      const uint16_t* mul, uint8_t* y, uint32_t* sums, size_t n) {
    size_t d = 0;
    for (; d + 8 <= n; d += 8) {
        // Scalar loads beat the gather instruction here.
        uint32_t v[8];
        for (size_t k = 0; k < 8; ++k) v[k] = plain::box_sum(f, x0[d + k], second[d + k]);
        __m256i s = _mm256_setr_epi32(int(v[0]), int(v[1]), int(v[2]), int(v[3]), int(v[4]),
                                      int(v[5]), int(v[6]), int(v[7]));
        store(sums + d, s);
        __m256i mv =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mul + d)));
        store8(y + d, luma_scaled(s, _mm256_or_si256(mv, _mm256_slli_epi32(mv, 16))));
    }
    sse2::tiny_row(f, x0 + d, second + d, mul + d, y + d, sums + d, n - d);
}

// B|R<<16 and G lanes of boxes' spread sums, the rows above and below added.
ZR_AVX2 inline void box_fields(const uint32_t* top, const uint32_t* bot, __m256i& br, __m256i& g) {
    __m256i t = load(top), b = load(bot);
    br = _mm256_add_epi16(sums_br(t), sums_br(b));
    g = _mm256_add_epi16(sums_g(t), sums_g(b));
}

ZR_AVX2 void tiny_chroma(const uint32_t* top, const uint32_t* bot, const uint16_t* m, uint8_t* u,
                         uint8_t* v, size_t n) {
    size_t c = 0;
    for (; c + 16 <= n; c += 16) {
        __m256i br[4], g[4];
        for (int k = 0; k < 4; ++k)
            box_fields(top + 2 * c + 8 * k, bot + 2 * c + 8 * k, br[k], g[k]);
        // Block sums (at most 16 pixels, 4080 a channel) times ceil(2^16 / count), high half.
        __m256i m0 =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + c)));
        __m256i m1 =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + c + 8)));
        m0 = _mm256_or_si256(m0, _mm256_slli_epi32(m0, 16));
        m1 = _mm256_or_si256(m1, _mm256_slli_epi32(m1, 16));
        __m256i ba = _mm256_mulhi_epu16(pair_sums16(br[0], br[1]), m0);
        __m256i bb = _mm256_mulhi_epu16(pair_sums16(br[2], br[3]), m1);
        __m256i ga = _mm256_mulhi_epu16(pair_sums16(g[0], g[1]), m0);
        __m256i gb = _mm256_mulhi_epu16(pair_sums16(g[2], g[3]), m1);
        store16(u + c, chroma(ba, ga, 112, -38, -74), chroma(bb, gb, 112, -38, -74));
        store16(v + c, chroma(ba, ga, -18, 112, -94), chroma(bb, gb, -18, 112, -94));
    }
    sse2::tiny_chroma(top + 2 * c, bot + 2 * c, m + c, u + c, v + c, n - c);
}

}  // namespace avx2

#endif  // __x86_64__

namespace {

#if defined(__x86_64__)
constexpr RowKernels SSE2{"sse2",           sse2::block_row,   sse2::halve_row1, sse2::halve_row2,
                          sse2::spread_row, sse2::spread_rows, sse2::tiny_row,   sse2::tiny_chroma};
constexpr RowKernels AVX2{"avx2",           avx2::block_row,   avx2::halve_row1, avx2::halve_row2,
                          avx2::spread_row, avx2::spread_rows, avx2::tiny_row,   avx2::tiny_chroma};
#else
constexpr RowKernels PLAIN{"plain",           plain::block_row,  plain::halve_row1,
                           plain::halve_row2, plain::spread_row, plain::spread_rows,
                           plain::tiny_row,   plain::tiny_chroma};
#endif

std::atomic<const RowKernels*> g_kernels{nullptr};

const RowKernels* pick() {
#if defined(__x86_64__)
    if (auto forced = env_raw("ZR_SIMD"); forced && *forced == "sse2") return &SSE2;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &AVX2 : &SSE2;
#else
    return &PLAIN;
#endif
}

}  // namespace

const RowKernels& row_kernels() {
    const RowKernels* k = g_kernels.load(std::memory_order_acquire);
    if (!k) {
        k = pick();
        g_kernels.store(k, std::memory_order_release);
    }
    return *k;
}

void choose_kernels() {
    g_kernels.store(pick(), std::memory_order_release);
}

}  // namespace zr::kernels
