#include "video/frame_convert.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "video/convert_kernels.hpp"

namespace zr {
namespace {

// Runs a test once on the baseline kernels (forced with ZR_SIMD=sse2) and once on the ones the
// CPU would be given.
class ConversionKernels : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (GetParam() == "sse2")
            setenv("ZR_SIMD", "sse2", 1);
        else
            unsetenv("ZR_SIMD");
        kernels::choose_kernels();
        if (GetParam() == "avx2" && std::string(kernels::row_kernels().name) != "avx2")
            GTEST_SKIP() << "no AVX2 on this CPU";
        ASSERT_EQ(kernels::row_kernels().name, GetParam());
    }
    void TearDown() override {
        unsetenv("ZR_SIMD");
        kernels::choose_kernels();
    }
};
INSTANTIATE_TEST_SUITE_P(Simd, ConversionKernels, testing::Values("sse2", "avx2"),
                         [](const auto& info) { return info.param; });

struct Planes {
    std::vector<uint8_t> y, u, v;
    size_t w, h;
    Planes(size_t w_, size_t h_, uint8_t fill = 0)
        : y(w_ * h_, fill), u(w_ * h_ / 4, fill), v(w_ * h_ / 4, fill), w(w_), h(h_) {}
    I420Planes view() { return {y.data(), u.data(), v.data(), w, h}; }
};

std::vector<uint8_t> solid(size_t w, size_t h, uint8_t b, uint8_t g, uint8_t r) {
    std::vector<uint8_t> px(w * h * 4);
    for (size_t i = 0; i < w * h; ++i) {
        px[4 * i] = b, px[4 * i + 1] = g, px[4 * i + 2] = r, px[4 * i + 3] = 255;
    }
    return px;
}

BgraSource source(const std::vector<uint8_t>& px, size_t w, size_t h) {
    return {px.data(), px.size(), source_stride(w, h, px.size()), w, h};
}

TEST_P(ConversionKernels, SolidColours) {
    struct Case {
        const char* name;
        uint8_t b, g, r, y, u, v;
    } cases[] = {
        {"white", 255, 255, 255, 235, 128, 128},
        {"black", 0, 0, 0, 16, 128, 128},
        {"red", 0, 0, 255, 82, 90, 240},
    };
    for (const auto& c : cases) {
        auto px = solid(64, 6, c.b, c.g, c.r);  // wide enough for the vector loops
        Planes out(64, 6);
        convert_bgra_to_i420(source(px, 64, 6), out.view());
        for (auto s : out.y) ASSERT_EQ(s, c.y) << c.name;
        for (auto s : out.u) ASSERT_EQ(s, c.u) << c.name;
        for (auto s : out.v) ASSERT_EQ(s, c.v) << c.name;
    }
}

TEST_P(ConversionKernels, GradientMatchesFormulasWithPaddedRows) {
    const size_t w = 40, h = 10, stride = w * 4 + 24;  // rows padded at the end
    std::vector<uint8_t> px(stride * h);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            uint8_t* p = &px[y * stride + 4 * x];
            p[0] = uint8_t(x * 6), p[1] = uint8_t(255 - y * 20),
            p[2] = uint8_t((x * 7 + y * 13) % 256);
        }
    ASSERT_EQ(source_stride(w, h, px.size()), stride);
    Planes out(w, h);
    convert_bgra_to_i420({px.data(), px.size(), stride, w, h}, out.view());
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            const uint8_t* p = &px[y * stride + 4 * x];
            ASSERT_EQ(out.y[y * w + x], bt601_y(p[2], p[1], p[0])) << x << "," << y;
        }
    for (size_t cy = 0; cy < h / 2; ++cy)
        for (size_t cx = 0; cx < w / 2; ++cx) {
            int s[3] = {0, 0, 0};
            for (int k = 0; k < 4; ++k)
                for (int ch = 0; ch < 3; ++ch)
                    s[ch] += px[(2 * cy + k / 2) * stride + 4 * (2 * cx + k % 2) + ch];
            ASSERT_EQ(out.u[cy * w / 2 + cx], bt601_u(s[2] / 4, s[1] / 4, s[0] / 4));
            ASSERT_EQ(out.v[cy * w / 2 + cx], bt601_v(s[2] / 4, s[1] / 4, s[0] / 4));
        }
}

// Every blue and red level against every other, at green levels from the ends and the middle,
// with the fourth byte full of noise: the kernels' packed arithmetic must stay exact everywhere.
TEST_P(ConversionKernels, EveryBlueRedPairMatchesFormulas) {
    const size_t w = 512, h = 512;  // 2x2 blocks: blue across, red down
    std::vector<uint8_t> px(w * h * 4);
    Planes out(w, h);
    for (int g : {0, 1, 64, 127, 128, 200, 254, 255}) {
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                uint8_t* p = &px[(y * w + x) * 4];
                p[0] = uint8_t(x / 2), p[1] = uint8_t(g), p[2] = uint8_t(y / 2);
                p[3] = uint8_t(x * 37 + y * 11);
            }
        convert_bgra_to_i420(source(px, w, h), out.view());
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                ASSERT_EQ(out.y[y * w + x], bt601_y(int(y / 2), g, int(x / 2)))
                    << x << "," << y << " g " << g;
        for (size_t cy = 0; cy < h / 2; ++cy)
            for (size_t cx = 0; cx < w / 2; ++cx) {
                ASSERT_EQ(out.u[cy * w / 2 + cx], bt601_u(int(cy), g, int(cx)))
                    << cx << "," << cy << " g " << g;
                ASSERT_EQ(out.v[cy * w / 2 + cx], bt601_v(int(cy), g, int(cx)))
                    << cx << "," << cy << " g " << g;
            }
    }
}

// The conversion written straight from the formulas.
void reference_convert(const BgraSource& s, Planes& o) {
    for (size_t y = 0; y < o.h; ++y)
        for (size_t x = 0; x < o.w; ++x) {
            const uint8_t* p = s.data + y * s.stride + 4 * x;
            o.y[y * o.w + x] = bt601_y(p[2], p[1], p[0]);
        }
    for (size_t cy = 0; cy < o.h / 2; ++cy)
        for (size_t cx = 0; cx < o.w / 2; ++cx) {
            int t[3] = {0, 0, 0};
            for (int k = 0; k < 4; ++k)
                for (int ch = 0; ch < 3; ++ch)
                    t[ch] += s.data[(2 * cy + k / 2) * s.stride + 4 * (2 * cx + k % 2) + ch];
            o.u[cy * (o.w / 2) + cx] = bt601_u(t[2] / 4, t[1] / 4, t[0] / 4);
            o.v[cy * (o.w / 2) + cx] = bt601_v(t[2] / 4, t[1] / 4, t[0] / 4);
        }
}

// Noise at widths around the vector loops' group sizes (the last few blocks of a row take the
// plain path), with and without row padding.
TEST_P(ConversionKernels, RandomPicturesMatchFormulasAtEveryRowLength) {
    std::mt19937 rng(11);
    for (size_t w : {2, 4, 14, 16, 18, 30, 32, 34, 46, 62, 64, 66, 98, 1366})
        for (size_t pad : {0, 12}) {
            const size_t h = 6, stride = 4 * w + pad;
            std::vector<uint8_t> px(stride * h);
            for (auto& b : px) b = uint8_t(rng());
            BgraSource src{px.data(), px.size(), stride, w, h};
            Planes got(w, h, 3), want(w, h, 3);
            convert_bgra_to_i420(src, got.view());
            reference_convert(src, want);
            ASSERT_EQ(got.y, want.y) << w << " pad " << pad;
            ASSERT_EQ(got.u, want.u) << w << " pad " << pad;
            ASSERT_EQ(got.v, want.v) << w << " pad " << pad;
        }
}

TEST(ColourConversion, OddSizeWritesEveryLumaSample) {
    auto px = solid(40, 5, 255, 255, 255);
    Planes out(39, 5, 7);
    convert_bgra_to_i420(source(px, 40, 5), out.view());
    for (auto s : out.y) ASSERT_EQ(s, 235);
    for (size_t i = 0; i < (39 / 2) * (5 / 2); ++i) ASSERT_EQ(out.u[i], 128);
}

TEST(ColourConversion, ShortFrameLeavesMissingSamples) {
    auto px = solid(4, 4, 255, 255, 255);
    px.resize(4 * 4 * 3 + 4);  // three rows and one pixel
    Planes out(4, 4, 7);
    BgraSource src{px.data(), px.size(), 16, 4, 4};  // stride from the size, as for short frames
    EXPECT_EQ(source_stride(4, 4, px.size()), 16u);
    convert_bgra_to_i420(src, out.view());
    EXPECT_EQ(out.y[12], 235);  // first pixel of the last row is there
    EXPECT_EQ(out.y[13], 7);    // the rest is not written
    EXPECT_EQ(out.u[3], 128);   // chroma blocks always divide by 4: 2 white pixels of 4
    EXPECT_EQ(out.v[2], 128);
}

TEST(BudgetRule, Examples) {
    struct Case {
        uint64_t w, h, budget, ow, oh;
    } cases[] = {
        {2560, 1440, 2'073'600, 1920, 1080},
        {3840, 2160, 2'073'600, 1920, 1080},
        {1366, 768, 921'600, 1280, 720},
        {1920, 1200, 2'073'600, 1820, 1138},
        {2560, 1440, UINT64_MAX, 2560, 1440},
        {2560, 1440, 921'600, 1280, 720},
        {1920, 1080, 2'073'600, 1920, 1080},
        {3840, 2160, 4, 2, 2},
        {0, 1080, 100, 0, 1080},
    };
    for (const auto& c : cases) {
        auto [w, h] = budget_size(c.w, c.h, c.budget);
        EXPECT_EQ(w, c.ow) << c.w << "x" << c.h << " at " << c.budget;
        EXPECT_EQ(h, c.oh) << c.w << "x" << c.h << " at " << c.budget;
    }
}

// The box filter written straight from its definition.
void reference_box(const BgraSource& s, Planes& o) {
    auto box = [](size_t src, size_t dst, size_t d) {
        uint64_t f = std::max<uint64_t>(uint64_t(src) * 65536 / dst, 1);
        size_t a = (d * f) >> 16;
        size_t b = std::max(std::min<size_t>(((d + 1) * f) >> 16, src), a + 1);
        return std::pair{a, b};
    };
    for (size_t cy = 0; cy < o.h / 2; ++cy)
        for (size_t cx = 0; cx < o.w / 2; ++cx) {
            uint64_t t[3] = {0, 0, 0}, tn = 0;
            for (int k = 0; k < 4; ++k) {
                size_t e = 2 * cy + k / 2, d = 2 * cx + k % 2;
                auto [x0, x1] = box(s.width, o.w, d);
                auto [y0, y1] = box(s.height, o.h, e);
                uint64_t a[3] = {0, 0, 0}, n = 0;
                for (size_t r = y0; r < y1; ++r)
                    for (size_t off = r * s.stride + 4 * x0;
                         off + 4 <= std::min(r * s.stride + 4 * x1, s.len); off += 4, ++n)
                        for (int ch = 0; ch < 3; ++ch) a[ch] += s.data[off + ch];
                if (n) o.y[e * o.w + d] = bt601_y(int(a[2] / n), int(a[1] / n), int(a[0] / n));
                for (int ch = 0; ch < 3; ++ch) t[ch] += a[ch];
                tn += n;
            }
            if (!tn) continue;
            o.u[cy * o.w / 2 + cx] = bt601_u(int(t[2] / tn), int(t[1] / tn), int(t[0] / tn));
            o.v[cy * o.w / 2 + cx] = bt601_v(int(t[2] / tn), int(t[1] / tn), int(t[0] / tn));
        }
}

TEST(BoxFilter, SmallFixture) {
    // 4x2 source -> 2x2: each output pixel averages a 2x1 box.
    std::vector<uint8_t> px = {
        0,   0,   0,   0, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0,  // row 0
        255, 255, 255, 0, 255, 255, 255, 0, 0, 0, 0,   0, 0, 0, 255, 0,  // row 1
    };
    Planes out(2, 2);
    box_scale_bgra_to_i420(source(px, 4, 2), out.view());
    EXPECT_EQ(out.y[0], bt601_y(127, 127, 127));
    EXPECT_EQ(out.y[1], bt601_y(255, 0, 0));
    EXPECT_EQ(out.y[2], 235);
    EXPECT_EQ(out.y[3], bt601_y(127, 0, 0));
    // Chroma over all 8 pixels: three white and three red ones.
    EXPECT_EQ(out.u[0], bt601_u(191, 95, 95));
    EXPECT_EQ(out.v[0], bt601_v(191, 95, 95));
}

TEST_P(ConversionKernels, BoxFilterMatchesDefinitionOnNoise) {
    struct Case {
        size_t w, h, d, e, pad;
        size_t cut;  // bytes taken off the end
    } cases[] = {
        {64, 48, 48, 36, 0, 0},
        {100, 60, 30, 18, 8, 0},
        {96, 54, 64, 36, 0, 0},
        {37 * 2, 31 * 2, 20, 12, 4, 0},
        {64, 48, 48, 36, 0, 300},  // short frame: careful path
        {1200, 900, 4, 2, 0, 0},   // large boxes take the exact fallback
        {160, 160, 16, 16, 0, 0},  // boxes of ten columns
        {64, 48, 10, 8, 0, 0},     // boxes of six and seven columns
        // Boxes of one or two pixels each way: exact halving with one- and two-row boxes,
        // near one to one, and enlarging.
        {64, 48, 32, 24, 0, 0},
        {64, 47, 32, 24, 8, 0},
        {40, 22, 20, 12, 0, 0},
        {68, 38, 64, 36, 4, 0},
        {20, 12, 40, 24, 0, 0},
        // Rows long enough for the vector loops, with tails: 4:3 and 3:2 shrinks, exact halving.
        {1000, 20, 750, 16, 0, 0},
        {300, 200, 200, 134, 4, 0},
        {220, 40, 110, 20, 0, 0},
        {220, 41, 110, 30, 8, 0},
    };
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        size_t stride = c.w * 4 + c.pad;
        std::vector<uint8_t> px(stride * c.h);
        for (auto& b : px) b = uint8_t(rng());
        px.resize(px.size() - c.cut);
        BgraSource src{px.data(), px.size(), c.cut ? c.w * 4 : stride, c.w, c.h};
        Planes got(c.d, c.e, 3), want(c.d, c.e, 3);
        box_scale_bgra_to_i420(src, got.view());
        reference_box(src, want);
        EXPECT_EQ(got.y, want.y) << c.w << "x" << c.h << "->" << c.d << "x" << c.e;
        EXPECT_EQ(got.u, want.u) << c.w << "x" << c.h << "->" << c.d << "x" << c.e;
        EXPECT_EQ(got.v, want.v) << c.w << "x" << c.h << "->" << c.d << "x" << c.e;
    }
}

// Screen-sized frames are cut into row bands on helper threads: each band must join its
// neighbours exactly, for the one-to-one conversion and for each shrink path.
TEST_P(ConversionKernels, ScreenSizedFramesMatchInEveryBand) {
    struct Case {
        size_t w, h, d, e, pad;
    } cases[] = {
        {1920, 1080, 1920, 1080, 0},
        {1366, 770, 1366, 770, 8},
        {2560, 1440, 1920, 1080, 0},  // boxes of one or two pixels
        {3840, 2160, 1280, 720, 4},   // boxes of three
    };
    std::mt19937 rng(5);
    for (const auto& c : cases) {
        const size_t stride = 4 * c.w + c.pad;
        std::vector<uint8_t> px(stride * c.h);
        for (auto& b : px) b = uint8_t(rng());
        BgraSource src{px.data(), px.size(), stride, c.w, c.h};
        Planes got(c.d, c.e, 3), want(c.d, c.e, 3);
        if (c.d == c.w) {
            convert_bgra_to_i420(src, got.view());
            reference_convert(src, want);
        } else {
            box_scale_bgra_to_i420(src, got.view());
            reference_box(src, want);
        }
        EXPECT_EQ(got.y, want.y) << c.w << "x" << c.h << "->" << c.d << "x" << c.e;
        EXPECT_EQ(got.u, want.u) << c.w << "x" << c.h << "->" << c.d << "x" << c.e;
        EXPECT_EQ(got.v, want.v) << c.w << "x" << c.h << "->" << c.d << "x" << c.e;
    }
}

}  // namespace
}  // namespace zr
