#include "video/video_piece.hpp"

#include <gtest/gtest.h>

namespace zr {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(VideoPiece, FortyThousandByteKeyframeBecomesThreePieces) {
    Bytes frame(40'000);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(video_piece_count(frame.size()), 3u);
    const Bytes headers[] = {{0x81, 0, 7, 0, 0}, {0x81, 0, 7, 0, 1}, {0x83, 0, 7, 0, 2}};
    const size_t sizes[] = {16'000, 16'000, 8'000};
    Bytes joined;
    for (size_t i = 0; i < 3; ++i) {
        auto m = build_video_piece(frame, 7, i, true);
        EXPECT_EQ(Bytes(m.begin(), m.begin() + 5), headers[i]);
        EXPECT_EQ(m.size() - 5, sizes[i]);
        auto h = parse_video_piece_header(m);
        ASSERT_TRUE(h);
        EXPECT_EQ(*h, (VideoPieceHeader{i == 2, true, 7, static_cast<uint16_t>(i)}));
        joined.insert(joined.end(), m.begin() + 5, m.end());
    }
    EXPECT_EQ(joined, frame);
}

TEST(VideoPiece, EdgeSizesAndHeaderChecks) {
    EXPECT_EQ(build_video_piece({}, 1, 0, false), (Bytes{0x82, 0, 1, 0, 0}));
    EXPECT_EQ(build_video_piece({}, 0xfffe, 0, true), (Bytes{0x83, 0xff, 0xfe, 0, 0}));
    EXPECT_EQ(video_piece_count(16'000), 1u);
    EXPECT_EQ(video_piece_count(16'001), 2u);
    auto last = build_video_piece(Bytes(16'001, 1), 2, 1, false);
    EXPECT_EQ(last, (Bytes{0x82, 0, 2, 0, 1, 1}));

    EXPECT_FALSE(parse_video_piece_header(Bytes{0x81, 0, 1, 0}));     // short
    EXPECT_FALSE(parse_video_piece_header(Bytes{0x01, 0, 1, 0, 0}));  // bit 7 clear
    EXPECT_FALSE(parse_video_piece_header(Bytes{0x85, 0, 1, 0, 0}));  // reserved bit
    EXPECT_FALSE(parse_video_piece_header(Bytes(16'006, 0x80)));      // too long
}

TEST(VideoPiece, SheddingOnBufferedAmount) {
    struct Case {
        bool keyframe, synced;
        uint64_t buffered;
        uint32_t carry, base_delay;
        bool shed;
    } cases[] = {
        {false, true, 131'072, 0, 0, true},
        {false, true, 131'071, 0, 0, false},
        {true, true, 131'072, 0, 0, true},
        {true, false, 10'000'000, 0, 0, false},  // the viewer needs it whatever the queue
        {true, true, 131'071, 1'000, 0, false},  // keyframes ignore the drain rule
        // 1 Mbit/s: 50,000 bytes drain in 400 ms, 50,125 in 401 ms.
        {false, true, 50'000, 1'000'000, 0, false},
        {false, true, 50'125, 1'000'000, 0, true},
        {false, true, 60'000, 1'000'000, 100, false},  // 480 ms less a 100 ms base delay
    };
    for (auto& c : cases)
        EXPECT_EQ(should_shed(c.keyframe, c.synced, c.buffered, c.carry, c.base_delay), c.shed)
            << c.keyframe << " " << c.buffered << " " << c.carry;
}

TEST(VideoPiece, RecoveryKeyframeAfterLongShedRunOnceDrained) {
    uint64_t now = 100'000;
    ShedTracker t(now);
    for (int i = 0; i < 11; ++i) t.on_shed(false);
    EXPECT_FALSE(t.on_admitted(false, now, 0, 0, 0));  // run of 11 is too short
    for (int i = 0; i < 12; ++i) t.on_shed(false);
    EXPECT_FALSE(t.on_admitted(true, now, 0, 0, 0));        // not on a keyframe
    EXPECT_FALSE(t.on_admitted(false, now, 40'000, 0, 0));  // queue not drained
    EXPECT_TRUE(t.on_admitted(false, now, 1'000, 0, 0));
    EXPECT_FALSE(t.on_admitted(false, now, 0, 0, 0));  // once only
    for (int i = 0; i < 20; ++i) t.on_shed(false);
    EXPECT_FALSE(t.on_admitted(false, now + 3'999, 0, 0, 0));  // at most every 4 s
    EXPECT_TRUE(t.on_admitted(false, now + 4'000, 0, 0, 0));
    // With a link rate, drained means less than 60 ms beyond the base delay.
    for (int i = 0; i < 12; ++i) t.on_shed(false);
    EXPECT_FALSE(t.on_admitted(false, now + 9'000, 7'500, 1'000'000, 0));  // 60 ms
    EXPECT_TRUE(t.on_admitted(false, now + 9'000, 7'374, 1'000'000, 0));   // 58 ms
    // A shed keyframe starts no run.
    ShedTracker k(0);
    for (int i = 0; i < 30; ++i) k.on_shed(true);
    EXPECT_FALSE(k.on_admitted(false, 10'000, 0, 0, 0));
}

TEST(VideoPiece, WindowAndCredit) {
    EXPECT_EQ(piece_window(0, 0), 131'072u);
    EXPECT_EQ(piece_window(8'000'000, 0), 60'000u);
    EXPECT_EQ(piece_window(1'000'000, 5), 16'005u);  // never below one piece
    EXPECT_EQ(in_flight_allowance(8'000'000, 50), 50'000u);
    EXPECT_EQ(next_credit(0, 0, true, true, false), 0u);
    EXPECT_EQ(next_credit(30'000, 8'000'000, false, false, false), 0u);
    // 8 Mbit/s: w400 capped at 131,071, so the credit stops at 131,071 - 76,005.
    uint64_t c = 0;
    for (int i = 0; i < 10; ++i) c = next_credit(c, 8'000'000, true, false, false);
    EXPECT_EQ(c, 55'066u);
    EXPECT_EQ(next_credit(16'000, 8'000'000, true, true, true),
              16'000u);  // last piece adds nothing
    EXPECT_EQ(next_credit(16'000, 8'000'000, false, true, false), 16'000u);
    // 2 Mbit/s: room 100,000 - 32,005 = 67,995, but only 200 ms of link (50,000) less w60.
    c = 0;
    for (int i = 0; i < 10; ++i) c = next_credit(c, 2'000'000, true, true, false);
    EXPECT_EQ(c, 50'000u - 16'000u);
    EXPECT_EQ(probe_rate_bps(1'000'000, 0, 1'000'000), 8'000'000u);
    EXPECT_EQ(probe_rate_bps(10, 10, 5), 0u);
    EXPECT_EQ(probe_rate_bps(UINT64_MAX, 0, 1), UINT32_MAX);
}

}  // namespace
}  // namespace zr
