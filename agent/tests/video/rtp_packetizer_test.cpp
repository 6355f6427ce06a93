#include "video/rtp_packetizer.hpp"

#include <gtest/gtest.h>

namespace zr {
namespace {

std::vector<uint8_t> nal(uint8_t header, size_t size, uint8_t fill = 0x11) {
    std::vector<uint8_t> v(size, fill);
    v[0] = header;
    return v;
}

std::vector<uint8_t> annexb(const std::vector<std::vector<uint8_t>>& nals, bool long_codes = true) {
    std::vector<uint8_t> out;
    for (auto& n : nals) {
        if (long_codes) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// Rebuilds NAL units from single-NAL and FU-A payloads, checking the fragment flags.
std::vector<std::vector<uint8_t>> depacketize(const std::vector<Payload>& ps) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> cur;
    bool in_fu = false;
    for (auto& p : ps) {
        EXPECT_LE(p.size(), RTP_PAYLOAD_LIMIT);
        if ((p[0] & 0x1f) != 28) {
            EXPECT_FALSE(in_fu);
            out.push_back(p);
            continue;
        }
        bool start = p[1] & 0x80, end = p[1] & 0x40;
        EXPECT_EQ(start, !in_fu);
        if (start) cur = {static_cast<uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f))};
        cur.insert(cur.end(), p.begin() + 2, p.end());
        in_fu = !end;
        if (end) out.push_back(cur);
    }
    EXPECT_FALSE(in_fu);
    return out;
}

TEST(RtpPacketizer, CutsAccessUnitsIntoSingleNalAndFuA) {
    auto sps = nal(0x67, 12), pps = nal(0x68, 4), idr = nal(0x65, 3000, 0x42),
         slice = nal(0x41, 1188);
    auto big = nal(0x41, 1189);
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> nals;
        size_t payloads;
    } cases[] = {
        {"small units one each", {sps, pps, nal(0x65, 100)}, 3},
        {"exactly the limit is one packet", {slice}, 1},
        {"one byte over makes two fragments", {big}, 2},
        {"3000-byte IDR after parameter sets", {sps, pps, idr}, 2 + 3},
    };
    for (auto& c : cases) {
        H264Payloader pay;
        for (bool long_codes : {true, false}) {
            auto r = pay.packetize(annexb(c.nals, long_codes));
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(r->size(), c.payloads) << c.name;
            EXPECT_EQ(depacketize(*r), c.nals) << c.name;
        }
    }
}

TEST(RtpPacketizer, FuAHeadersCarryNriAndType) {
    H264Payloader pay;
    auto r = pay.packetize(annexb({nal(0x65, 2500)}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    for (auto& p : *r) EXPECT_EQ(p[0], 0x7c);  // NRI 3, type 28
    EXPECT_EQ((*r)[0][1], 0x85);
    EXPECT_EQ((*r)[1][1], 0x05);
    EXPECT_EQ((*r)[2][1], 0x45);
}

TEST(RtpPacketizer, IdrWithoutParameterSetsGetsTheRememberedOnes) {
    H264Payloader pay;
    auto sps = nal(0x67, 10), pps = nal(0x68, 5), idr = nal(0x65, 50), p = nal(0x41, 50);
    ASSERT_TRUE(pay.packetize(annexb({sps, pps, idr})));
    auto delta = pay.packetize(annexb({p}));
    ASSERT_TRUE(delta);
    EXPECT_EQ(depacketize(*delta), (std::vector<std::vector<uint8_t>>{p}));
    auto key = pay.packetize(annexb({idr}));
    ASSERT_TRUE(key);
    EXPECT_EQ(depacketize(*key), (std::vector<std::vector<uint8_t>>{sps, pps, idr}));
}

TEST(RtpPacketizer, EmptyAndMalformedInput) {
    H264Payloader pay;
    auto empty = pay.packetize({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    std::vector<uint8_t> junk{1, 2, 3, 4, 5};
    EXPECT_FALSE(pay.packetize(junk));
    // Trailing zeros after the last unit are not part of it.
    auto r = pay.packetize(std::vector<uint8_t>{0, 0, 1, 0x41, 9, 9, 0, 0});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], (Payload{0x41, 9, 9}));
}

TEST(RtpPacket, HeaderBytesRoundTrip) {
    RtpHeader h{.marker = true,
                .payload_type = 96,
                .seq = 0xabcd,
                .timestamp = 0x01020304,
                .ssrc = 0xdeadbeef};
    std::vector<uint8_t> payload{0x65, 1, 2};
    auto pkt = build_rtp_packet(h, payload);
    EXPECT_EQ(pkt, (std::vector<uint8_t>{0x80, 0xe0, 0xab, 0xcd, 1, 2, 3, 4, 0xde, 0xad, 0xbe, 0xef,
                                         0x65, 1, 2}));
    auto v = parse_rtp_packet(pkt);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->header.marker);
    EXPECT_EQ(v->header.seq, 0xabcd);
    EXPECT_EQ(v->header.ssrc, 0xdeadbeefu);
    EXPECT_EQ(std::vector<uint8_t>(v->payload.begin(), v->payload.end()), payload);
    h.marker = false;
    EXPECT_EQ(build_rtp_packet(h, payload)[1], 0x60);
    EXPECT_FALSE(parse_rtp_packet(std::vector<uint8_t>(11, 0x80)));
}

TEST(RtpSums, TimestampsFollowWallTimeAndWrap) {
    EXPECT_EQ(rtp_frame_timestamp(1000, 1'000'000), 91'000u);
    EXPECT_EQ(rtp_frame_timestamp(0, 33'334), 3'000u);
    EXPECT_EQ(rtp_frame_timestamp(0xffff'fff0u, 1'000'000), 90'000u - 16u);
    EXPECT_EQ(rtp_frame_timestamp(0, UINT64_MAX),
              static_cast<uint32_t>((unsigned __int128)UINT64_MAX * 90'000 / 1'000'000));
    EXPECT_EQ(rtp_ts_base(1), 1u << 17);
    EXPECT_EQ(rtp_ts_base(uint64_t{1} << 50), 8u);  // high bits rotate round to the low word
}

TEST(RtpSums, BacklogToleranceAndPacing) {
    struct {
        uint32_t fps, tolerance;
    } tol[] = {{0, 2}, {1, 2}, {6, 2}, {7, 3}, {30, 10}, {60, 20}};
    for (auto& t : tol) EXPECT_EQ(backlog_tolerance(t.fps), t.tolerance) << t.fps;

    EXPECT_EQ(rtp_pacing_rate(2'500'000, 1000, false, 30), 5'882'353u);
    EXPECT_EQ(rtp_pacing_rate(100'000, 1000, false, 30), 352'942u);  // basis floored at 150 kbps
    EXPECT_EQ(rtp_pacing_rate(0, 1000, false, 0), 352'942u);
    EXPECT_EQ(rtp_pacing_rate(2'500'000, 100'000, true, 30),
              24'000'000u);  // keyframe in one interval
    EXPECT_EQ(rtp_pacing_rate(2'500'000, 1'000, true, 30), 5'882'353u);
    EXPECT_EQ(rtp_pacing_rate(1, UINT64_MAX, true, 30), UINT64_MAX);

    EXPECT_EQ(rtp_pace_due_us(1200, 9'600'000), 1000u);
    EXPECT_EQ(rtp_pace_due_us(1200, 0), 0u);
    EXPECT_EQ(rtp_wire_bytes({Payload(100), Payload(1188)}), 1312u);
}

}  // namespace
}  // namespace zr
