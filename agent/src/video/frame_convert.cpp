// The common cases (one to one, shrinks of up to 2x each way) walk the frame in rows of 2x2
// blocks through the hand-written row kernels; rarer shrinks use loops the compiler vectorizes,
// for AVX2 where the CPU has it. Frames shorter than their size imply take the careful
// per-pixel paths.
#pragma GCC optimize("O3")
#include "video/frame_convert.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "util/thread_name.hpp"
#include "video/convert_kernels.hpp"

namespace zr {

#if defined(__x86_64__) && !defined(__clang__)
#define ZR_ROW_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define ZR_ROW_KERNEL
#endif

std::pair<uint64_t, uint64_t> budget_size(uint64_t w, uint64_t h, uint64_t budget) {
    uint64_t area;
    if (__builtin_mul_overflow(w, h, &area)) area = UINT64_MAX;
    if (area == 0 || budget == UINT64_MAX || area <= budget) return {w, h};
    double s = std::sqrt(double(budget) / double(area));
    auto side = [s](uint64_t v) {
        double r = std::round(double(v) * s);
        uint64_t n;
        if (!(r > 0))
            n = 0;
        else if (r >= 18446744073709551616.0)
            n = UINT64_MAX;
        else
            n = uint64_t(r);
        if (n < 3) n = 2;
        return n & ~uint64_t{1};
    };
    return {side(w), side(h)};
}

size_t source_stride(size_t w, size_t h, size_t len) {
    if (h != 0 && w != 0 && len / 4 / h >= w) return len / h;
    return w * 4;
}

namespace {

// Rows of 2x2 blocks [c0, c1) of the destination: the unit a band covers.
struct Band {
    size_t c0, c1;
};

// Large frames are converted in bands of block rows on a few helper threads. The calling
// thread takes the first band and waits for the others, so the frame never leaves its owner.
class BandPool {
  public:
    static BandPool& get() {
        // Never destroyed: helpers parked on the condition at exit hold nothing.
        static BandPool* pool = new BandPool();
        return *pool;
    }

    // Bands a frame is cut into, the caller's own included.
    size_t width() const { return helpers_ + 1; }

    // Runs job(0) .. job(bands - 1), job(0) on this thread. Returns false without running
    // anything when another frame holds the pool: the caller converts on its own then.
    bool run(size_t bands, const std::function<void(size_t)>& job) {
        std::unique_lock busy(busy_, std::try_to_lock);
        if (!busy || bands < 2 || bands > width()) return false;
        start_helpers();
        {
            std::lock_guard lk(mu_);
            job_ = &job;
            bands_ = bands;
            pending_ = bands - 1;
            ++generation_;
        }
        work_.notify_all();
        job(0);
        std::unique_lock lk(mu_);
        done_.wait(lk, [&] { return pending_ == 0; });
        job_ = nullptr;
        return true;
    }

  private:
    BandPool() {
        const size_t cores = std::max(1u, std::thread::hardware_concurrency());
        helpers_ = std::min(CONVERT_BANDS_MAX, std::max<size_t>(cores / 2, 1)) - 1;
    }

    // Started at the first large frame: an agent that never converts one starts none.
    void start_helpers() {
        std::call_once(started_, [this] {
            for (size_t i = 1; i <= helpers_; ++i) std::thread([this, i] { serve(i); }).detach();
        });
    }

    void serve(size_t index) {
        name_this_thread("zr-convert");
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(size_t)>* job;
            {
                std::unique_lock lk(mu_);
                work_.wait(lk, [&] { return generation_ != seen; });
                seen = generation_;
                if (index >= bands_) continue;
                job = job_;
            }
            (*job)(index);
            std::lock_guard lk(mu_);
            if (--pending_ == 0) done_.notify_one();
        }
    }

    static constexpr size_t CONVERT_BANDS_MAX = 4;
    size_t helpers_ = 0;
    std::once_flag started_;
    std::mutex busy_;  // one frame at a time
    std::mutex mu_;
    std::condition_variable work_, done_;
    const std::function<void(size_t)>* job_ = nullptr;
    size_t bands_ = 0, pending_ = 0;
    uint64_t generation_ = 0;
};

// Frames of at least this many destination pixels are worth the hand-off to helpers.
constexpr size_t CONVERT_BAND_MIN_PIXELS = 1280 * 720;

// Calls body over the destination's block rows, in bands on the pool when the frame is large.
void over_bands(size_t width, size_t height, const std::function<void(Band)>& body) {
    const size_t rows = height / 2;
    BandPool& pool = BandPool::get();
    const size_t n = pool.width();
    if (n > 1 && width * height >= CONVERT_BAND_MIN_PIXELS && rows >= 2 * n) {
        auto band = [&](size_t i) { body({rows * i / n, rows * (i + 1) / n}); };
        if (pool.run(n, band)) return;
    }
    body({0, rows});
}

// Asks for the cache lines of [p, p + n) ahead of use; sources are frames fresh from capture,
// and the hardware prefetcher alone leaves the row loops waiting on memory.
inline void prefetch_bytes(const uint8_t* p, size_t n) {
    for (const uint8_t* e = p + n; p < e; p += 64) __builtin_prefetch(p);
}

// Adds one source row's B, G, R (and the pad byte, which keeps the loop a plain byte-wise add)
// into per-column 16-bit sums.
ZR_ROW_KERNEL
void add_row16(const uint8_t* __restrict s, uint16_t* __restrict acc, size_t n_bytes) {
    for (size_t i = 0; i < n_bytes; ++i) acc[i] = uint16_t(acc[i] + s[i]);
}
// The first row of a box starts the sums: no separate clearing pass over the accumulator.
ZR_ROW_KERNEL
void set_row16(const uint8_t* __restrict s, uint16_t* __restrict acc, size_t n_bytes) {
    for (size_t i = 0; i < n_bytes; ++i) acc[i] = s[i];
}
ZR_ROW_KERNEL
void add_row32(const uint8_t* __restrict s, uint32_t* __restrict acc, size_t n_bytes) {
    for (size_t i = 0; i < n_bytes; ++i) acc[i] += s[i];
}

// floor(s / n) as a multiply and shift: exact while s * n < 2^32 (checked by the caller).
struct Recip {
    uint64_t m = 0;
    static Recip of(uint64_t n) { return Recip{(uint64_t{1} << 32) / n + 1}; }
    uint32_t div(uint64_t s) const { return uint32_t((s * m) >> 32); }
};

// Slow per-pixel paths that follow the byte-bound rule to the letter; used only for frames
// whose pixel bytes are shorter than their size implies.
void convert_careful(const BgraSource& src, const I420Planes& dst) {
    const size_t L = src.len;
    for (size_t y = 0; y < dst.height; ++y)
        for (size_t x = 0; x < dst.width; ++x) {
            size_t off = y * src.stride + 4 * x;
            if (off + 2 >= L) continue;
            const uint8_t* p = src.data + off;
            dst.y[y * dst.width + x] = bt601_y(p[2], p[1], p[0]);
        }
    for (size_t cy = 0; cy < dst.height / 2; ++cy)
        for (size_t cx = 0; cx < dst.width / 2; ++cx) {
            int b = 0, g = 0, r = 0;
            for (size_t k = 0; k < 4; ++k) {
                size_t off = (2 * cy + k / 2) * src.stride + 4 * (2 * cx + k % 2);
                if (off + 2 >= L) continue;
                b += src.data[off];
                g += src.data[off + 1];
                r += src.data[off + 2];
            }
            b /= 4, g /= 4, r /= 4;
            dst.u[cy * (dst.width / 2) + cx] = bt601_u(r, g, b);
            dst.v[cy * (dst.width / 2) + cx] = bt601_v(r, g, b);
        }
}

struct Box {
    size_t a, b;  // [a, b)
};

std::vector<Box> boxes(size_t src, size_t dst) {
    uint64_t f = std::max<uint64_t>((uint64_t(src) * 65536) / dst, 1);
    std::vector<Box> out(dst);
    for (size_t d = 0; d < dst; ++d) {
        size_t a = size_t((d * f) >> 16);
        size_t b = std::max(std::min(size_t(((d + 1) * f) >> 16), src), a + 1);
        out[d] = {a, b};
    }
    return out;
}

void box_careful(const BgraSource& src, const I420Planes& dst, const std::vector<Box>& bx,
                 const std::vector<Box>& by) {
    const size_t L = src.len, D = dst.width;
    for (size_t cy = 0; cy < dst.height / 2; ++cy)
        for (size_t cx = 0; cx < D / 2; ++cx) {
            uint64_t tb = 0, tg = 0, tr = 0, tn = 0;
            for (size_t k = 0; k < 4; ++k) {
                size_t e = 2 * cy + k / 2, d = 2 * cx + k % 2;
                uint64_t sb = 0, sg = 0, sr = 0, n = 0;
                for (size_t r = by[e].a; r < by[e].b; ++r) {
                    size_t start = r * src.stride + 4 * bx[d].a;
                    size_t end = std::min(r * src.stride + 4 * bx[d].b, L);
                    for (size_t o = start; o + 4 <= end; o += 4) {
                        sb += src.data[o];
                        sg += src.data[o + 1];
                        sr += src.data[o + 2];
                        ++n;
                    }
                }
                if (n != 0) dst.y[e * D + d] = bt601_y(int(sr / n), int(sg / n), int(sb / n));
                tb += sb, tg += sg, tr += sr, tn += n;
            }
            if (tn == 0) continue;
            int b = int(tb / tn), g = int(tg / tn), r = int(tr / tn);
            dst.u[cy * (D / 2) + cx] = bt601_u(r, g, b);
            dst.v[cy * (D / 2) + cx] = bt601_v(r, g, b);
        }
}

// Per destination column: box bounds into the prefix sums and the reciprocal of its width.
struct ColPlan {
    uint32_t a4, b4;  // 4 * box start / end, indexes into the prefix arrays
    Recip rx;         // 1 / box width
};

// Horizontal pass of one destination row from column sums: luma of each pixel, and per-pixel
// sums kept for the block's chroma.
ZR_ROW_KERNEL
void box_row_luma(const uint64_t* __restrict pre, const ColPlan* __restrict plan, Recip ry,
                  uint8_t* __restrict y, uint64_t* __restrict sums, size_t n) {
    for (size_t d = 0; d < n; ++d) {
        const ColPlan& p = plan[d];
        uint64_t sb = pre[p.b4] - pre[p.a4];
        uint64_t sg = pre[p.b4 + 1] - pre[p.a4 + 1];
        uint64_t sr = pre[p.b4 + 2] - pre[p.a4 + 2];
        sums[3 * d] = sb, sums[3 * d + 1] = sg, sums[3 * d + 2] = sr;
        int b = int(ry.div(p.rx.div(sb))), g = int(ry.div(p.rx.div(sg))),
            r = int(ry.div(p.rx.div(sr)));
        y[d] = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
}

// floor(s / n) for n <= 256 and s <= 255 n as (s * m) >> 24: exact because s * n < 2^24.
const uint32_t* recip24() {
    static const auto table = [] {
        std::array<uint32_t, 257> t{};
        for (uint32_t n = 1; n <= 256; ++n) t[n] = (uint32_t{1} << 24) / n + 1;
        return t;
    }();
    return table.data();
}

// Column sums of one destination row, B and R packed in 16-bit halves, G alone.
ZR_ROW_KERNEL
void pack_row(const uint16_t* __restrict acc, uint32_t* __restrict br, uint32_t* __restrict g,
              size_t w) {
    for (size_t x = 0; x < w; ++x) {
        br[x] = uint32_t(acc[4 * x]) | (uint32_t(acc[4 * x + 2]) << 16);
        g[x] = acc[4 * x + 1];
    }
}

// Horizontal boxes of at most K columns: luma of each pixel, and its packed sums for chroma.
template <int K>
ZR_ROW_KERNEL void box_row_small(const uint32_t* __restrict br, const uint32_t* __restrict g,
                                 const uint32_t* __restrict x0, const uint32_t* __restrict wx,
                                 const uint32_t* __restrict m, uint8_t* __restrict y,
                                 uint32_t* __restrict obr, uint32_t* __restrict og, size_t n) {
    for (size_t d = 0; d < n; ++d) {
        uint32_t sbr = 0, sg = 0;
        for (int k = 0; k < K; ++k) {
            uint32_t on = uint32_t(k) < wx[d] ? ~uint32_t{0} : 0;
            uint32_t i = x0[d] + (uint32_t(k) & on);
            sbr += br[i] & on;
            sg += g[i] & on;
        }
        obr[d] = sbr;
        og[d] = sg;
        int b = int(((sbr & 0xffff) * m[d]) >> 24), r = int(((sbr >> 16) * m[d]) >> 24),
            gg = int((sg * m[d]) >> 24);
        y[d] = uint8_t(((66 * r + 129 * gg + 25 * b + 128) >> 8) + 16);
    }
}

ZR_ROW_KERNEL
void box_chroma_small(const uint32_t* __restrict tbr, const uint32_t* __restrict tg,
                      const uint32_t* __restrict bbr, const uint32_t* __restrict bg,
                      const uint32_t* __restrict m, uint8_t* __restrict u, uint8_t* __restrict v,
                      size_t n) {
    for (size_t c = 0; c < n; ++c) {
        uint32_t sbr = tbr[2 * c] + tbr[2 * c + 1] + bbr[2 * c] + bbr[2 * c + 1];
        uint32_t sg = tg[2 * c] + tg[2 * c + 1] + bg[2 * c] + bg[2 * c + 1];
        int b = int(((sbr & 0xffff) * m[c]) >> 24), r = int(((sbr >> 16) * m[c]) >> 24),
            g = int((sg * m[c]) >> 24);
        u[c] = uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        v[c] = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
}

// Shrinks whose 2x2 blocks span at most 256 source pixels (any factor up to 8 each way).
void box_small(const BgraSource& src, const I420Planes& dst, const std::vector<Box>& bx,
               const std::vector<Box>& by, size_t max_w, Band band) {
    const size_t W = src.width, D = dst.width;
    const uint32_t* rc = recip24();
    std::vector<uint16_t> acc(4 * W);
    std::vector<uint32_t> br(W + 8), g(W + 8), x0(D), wx(D), m(D), mc(D / 2);
    std::vector<uint32_t> tbr(D), tg(D), bbr(D), bg(D);
    for (size_t d = 0; d < D; ++d) x0[d] = uint32_t(bx[d].a), wx[d] = uint32_t(bx[d].b - bx[d].a);
    size_t m_for = 0;  // box height the luma reciprocals were made for
    auto row = [&](size_t e, uint32_t* obr, uint32_t* og) {
        set_row16(src.data + by[e].a * src.stride, acc.data(), 4 * W);
        for (size_t r = by[e].a + 1; r < by[e].b; ++r)
            add_row16(src.data + r * src.stride, acc.data(), 4 * W);
        pack_row(acc.data(), br.data(), g.data(), W);
        const size_t wy = by[e].b - by[e].a;
        if (wy != m_for) {
            for (size_t d = 0; d < D; ++d) m[d] = rc[wx[d] * wy];
            m_for = wy;
        }
        uint8_t* y = dst.y + e * D;
        switch (max_w) {
            case 1:
                box_row_small<1>(br.data(), g.data(), x0.data(), wx.data(), m.data(), y, obr, og,
                                 D);
                break;
            case 2:
                box_row_small<2>(br.data(), g.data(), x0.data(), wx.data(), m.data(), y, obr, og,
                                 D);
                break;
            case 3:
                box_row_small<3>(br.data(), g.data(), x0.data(), wx.data(), m.data(), y, obr, og,
                                 D);
                break;
            case 4:
                box_row_small<4>(br.data(), g.data(), x0.data(), wx.data(), m.data(), y, obr, og,
                                 D);
                break;
            default:
                box_row_small<8>(br.data(), g.data(), x0.data(), wx.data(), m.data(), y, obr, og,
                                 D);
                break;
        }
    };
    for (size_t cy = band.c0; cy < band.c1; ++cy) {
        row(2 * cy, tbr.data(), tg.data());
        row(2 * cy + 1, bbr.data(), bg.data());
        const size_t hy = (by[2 * cy].b - by[2 * cy].a) + (by[2 * cy + 1].b - by[2 * cy + 1].a);
        for (size_t c = 0; c < D / 2; ++c) mc[c] = rc[(wx[2 * c] + wx[2 * c + 1]) * hy];
        box_chroma_small(tbr.data(), tg.data(), bbr.data(), bg.data(), mc.data(),
                         dst.u + cy * (D / 2), dst.v + cy * (D / 2), D / 2);
    }
}

// Boxes of at most 2x2 source pixels: every shrink of up to 2x each way, the common case.
void box_tiny(const BgraSource& src, const I420Planes& dst, const std::vector<Box>& bx,
              const std::vector<Box>& by, Band band) {
    const auto& k = kernels::row_kernels();
    const size_t W = src.width, D = dst.width;
    std::vector<uint32_t> f(W + 1), x0(D), second(D), top(D), bot(D);
    // 4 / the box's pixel count, for boxes of one row and of two.
    std::vector<uint16_t> mul1(D), mul2(D), mc(D / 2);
    bool halving = true;
    for (size_t d = 0; d < D; ++d) {
        const bool two = bx[d].b - bx[d].a == 2;
        x0[d] = uint32_t(bx[d].a), second[d] = two ? ~uint32_t{0} : 0;
        mul1[d] = two ? 2 : 4, mul2[d] = two ? 1 : 2;
        halving = halving && two && bx[d].a == 2 * d;
    }
    // One destination row; returns the number of rows its sums cover.
    auto row = [&](size_t e, uint32_t* sums) -> size_t {
        const uint8_t* s0 = src.data + by[e].a * src.stride;
        const uint8_t* s1 = by[e].b - by[e].a == 2 ? s0 + src.stride : nullptr;
        uint8_t* y = dst.y + e * D;
        if (halving) {
            if (s1)
                k.halve_row2(s0, s1, y, sums, D);
            else
                k.halve_row1(s0, y, sums, D);
        } else {
            if (s1)
                k.spread_rows(s0, s1, f.data(), W);
            else
                k.spread_row(s0, f.data(), W);
            k.tiny_row(f.data(), x0.data(), second.data(), s1 ? mul2.data() : mul1.data(), y, sums,
                       D);
        }
        return s1 ? 2 : 1;
    };
    size_t mc_for = 0;  // block height the chroma reciprocals were made for
    for (size_t cy = band.c0; cy < band.c1; ++cy) {
        // The next block row's source streams in while this one is worked on.
        if (cy + 1 < band.c1)
            prefetch_bytes(src.data + by[2 * cy + 2].a * src.stride,
                           (by[2 * cy + 3].b - 1 - by[2 * cy + 2].a) * src.stride + 4 * W);
        const size_t hy = row(2 * cy, top.data()) + row(2 * cy + 1, bot.data());
        if (hy != mc_for) {
            for (size_t c = 0; c < D / 2; ++c)
                mc[c] = kernels::recip16(
                    uint32_t((bx[2 * c].b - bx[2 * c].a + bx[2 * c + 1].b - bx[2 * c + 1].a) * hy));
            mc_for = hy;
        }
        k.tiny_chroma(top.data(), bot.data(), mc.data(), dst.u + cy * (D / 2), dst.v + cy * (D / 2),
                      D / 2);
    }
}

// Any other shrink: column sums, then prefix sums along the row.
void box_wide(const BgraSource& src, const I420Planes& dst, const std::vector<Box>& bx,
              const std::vector<Box>& by, size_t max_h, Band band) {
    const size_t W = src.width, D = dst.width;
    const size_t row_bytes = 4 * W;
    const bool narrow = max_h <= 257;  // 16-bit column sums cannot overflow
    std::vector<uint16_t> acc16(narrow ? row_bytes : 0);
    std::vector<uint32_t> acc32(narrow ? 0 : row_bytes);
    std::vector<uint64_t> pre(row_bytes + 4);
    std::vector<ColPlan> plan(D);
    for (size_t d = 0; d < D; ++d)
        plan[d] = {uint32_t(4 * bx[d].a), uint32_t(4 * bx[d].b), Recip::of(bx[d].b - bx[d].a)};
    std::vector<Recip> block_rx(D / 2);
    for (size_t c = 0; c < D / 2; ++c)
        block_rx[c] = Recip::of((bx[2 * c].b - bx[2 * c].a) + (bx[2 * c + 1].b - bx[2 * c + 1].a));
    std::vector<uint64_t> sums_top(3 * D), sums_bot(3 * D);

    auto column_sums = [&](size_t e) {
        if (narrow) {
            set_row16(src.data + by[e].a * src.stride, acc16.data(), row_bytes);
            for (size_t r = by[e].a + 1; r < by[e].b; ++r)
                add_row16(src.data + r * src.stride, acc16.data(), row_bytes);
        } else {
            std::fill(acc32.begin(), acc32.end(), 0);
            for (size_t r = by[e].a; r < by[e].b; ++r)
                add_row32(src.data + r * src.stride, acc32.data(), row_bytes);
        }
        pre[0] = pre[1] = pre[2] = pre[3] = 0;
        for (size_t i = 0; i < row_bytes; ++i) pre[i + 4] = pre[i] + (narrow ? acc16[i] : acc32[i]);
    };

    for (size_t cy = band.c0; cy < band.c1; ++cy) {
        const size_t e0 = 2 * cy, e1 = e0 + 1;
        column_sums(e0);
        box_row_luma(pre.data(), plan.data(), Recip::of(by[e0].b - by[e0].a), dst.y + e0 * D,
                     sums_top.data(), D);
        column_sums(e1);
        box_row_luma(pre.data(), plan.data(), Recip::of(by[e1].b - by[e1].a), dst.y + e1 * D,
                     sums_bot.data(), D);
        Recip ry = Recip::of((by[e0].b - by[e0].a) + (by[e1].b - by[e1].a));
        uint8_t* u = dst.u + cy * (D / 2);
        uint8_t* v = dst.v + cy * (D / 2);
        for (size_t c = 0; c < D / 2; ++c) {
            const uint64_t* t = &sums_top[6 * c];
            const uint64_t* w = &sums_bot[6 * c];
            int b = int(ry.div(block_rx[c].div(t[0] + t[3] + w[0] + w[3])));
            int g = int(ry.div(block_rx[c].div(t[1] + t[4] + w[1] + w[4])));
            int r = int(ry.div(block_rx[c].div(t[2] + t[5] + w[2] + w[5])));
            u[c] = bt601_u(r, g, b);
            v[c] = bt601_v(r, g, b);
        }
    }
}

// Every pixel a one-to-one destination of (D, E) reads lies before len, in whole 2x2 blocks.
bool one_to_one_whole(const BgraSource& src, size_t D, size_t E) {
    return E <= src.height && D <= src.width && (E - 1) * src.stride + 4 * D <= src.len &&
           src.stride >= 4 * D && D % 2 == 0 && E % 2 == 0;
}

// Every pixel of the source lies before len.
bool source_whole(const BgraSource& src) {
    return src.len / 4 / src.height >= src.width &&
           src.stride * (src.height - 1) + 4 * src.width <= src.len;
}

}  // namespace

bool converts_every_sample(const BgraSource& src, size_t width, size_t height, bool one_to_one) {
    if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return false;
    if (one_to_one) return one_to_one_whole(src, width, height);
    return source_whole(src) && width % 2 == 0 && height % 2 == 0;
}

void convert_bgra_to_i420(const BgraSource& src, const I420Planes& dst) {
    if (src.width == 0 || src.height == 0 || dst.width == 0 || dst.height == 0) return;
    const size_t D = dst.width, E = dst.height;
    if (!one_to_one_whole(src, D, E)) return convert_careful(src, dst);
    // Row pairs, with the next pair fetched early.
    const auto& k = kernels::row_kernels();
    over_bands(D, E, [&](Band band) {
        for (size_t cy = band.c0; cy < band.c1; ++cy) {
            const uint8_t* s0 = src.data + 2 * cy * src.stride;
            const uint8_t* s1 = s0 + src.stride;
            if (cy + 1 < band.c1) prefetch_bytes(s1 + src.stride, src.stride + 4 * D);
            k.block_row(s0, s1, dst.y + 2 * cy * D, dst.y + (2 * cy + 1) * D, dst.u + cy * (D / 2),
                        dst.v + cy * (D / 2), D / 2);
        }
    });
}

void box_scale_bgra_to_i420(const BgraSource& src, const I420Planes& dst) {
    const size_t W = src.width, H = src.height, D = dst.width, E = dst.height;
    if (W == 0 || H == 0 || D == 0 || E == 0) return;
    auto bx = boxes(W, D), by = boxes(H, E);
    size_t max_w = 0, max_h = 0;
    for (auto& b : bx) max_w = std::max(max_w, b.b - b.a);
    for (auto& b : by) max_h = std::max(max_h, b.b - b.a);
    // The fast path's two-stage reciprocal division is exact while sum * width < 2^32; blocks
    // (two boxes each way) and the 16-bit column sums bound the box height.
    const uint64_t bw = 2 * max_w, bh = 2 * max_h;
    bool exact = 255 * bw * bw * bh < (uint64_t{1} << 32) && 255 * bh * bh < (uint64_t{1} << 32);
    if (!source_whole(src) || !exact || D % 2 || E % 2) return box_careful(src, dst, bx, by);
    over_bands(D, E, [&](Band band) {
        if (max_w <= 2 && max_h <= 2)
            box_tiny(src, dst, bx, by, band);
        else if (max_w <= 8 && 4 * max_w * max_h <= 256)
            box_small(src, dst, bx, by, max_w, band);
        else
            box_wide(src, dst, bx, by, max_h, band);
    });
}

}  // namespace zr
