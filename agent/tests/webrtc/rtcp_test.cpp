#include "webrtc/rtcp.hpp"

#include <gtest/gtest.h>

namespace zr::webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// Header with the length field filled from the body that follows.
Bytes packet(uint8_t count, uint8_t pt, const Bytes& body) {
    Bytes b{uint8_t(0x80 | count), pt, 0, 0};
    size_t words = (4 + body.size()) / 4 - 1;
    b[2] = uint8_t(words >> 8);
    b[3] = uint8_t(words);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes fb(uint32_t sender, uint32_t media, const Bytes& fci = {}) {
    Bytes b;
    put32(b, sender);
    put32(b, media);
    b.insert(b.end(), fci.begin(), fci.end());
    return b;
}

Bytes report_block(uint32_t ssrc, uint8_t fraction, uint32_t lost) {
    Bytes b;
    put32(b, ssrc);
    b.push_back(fraction);
    b.push_back(uint8_t(lost >> 16));
    b.push_back(uint8_t(lost >> 8));
    b.push_back(uint8_t(lost));
    for (int i = 0; i < 4; ++i) put32(b, 1000 + i);
    return b;
}

TEST(RtcpParse, FeedbackKinds) {
    // A compound of RR (three blocks), PLI, FIR, NACK and REMB, as a viewer may send it.
    Bytes rr_body;
    put32(rr_body, 0xaaaa);
    for (auto [f, l] : {std::pair{3, 1}, {40, 0xfffffe}, {7, 2}}) {
        auto rb = report_block(0x1234, uint8_t(f), uint32_t(l));
        rr_body.insert(rr_body.end(), rb.begin(), rb.end());
    }
    Bytes all = packet(3, 201, rr_body);
    auto add = [&](const Bytes& p) { all.insert(all.end(), p.begin(), p.end()); };
    add(packet(1, 206, fb(0xaaaa, 0x1234)));
    Bytes fir_fci;
    put32(fir_fci, 0x1234);
    put32(fir_fci, 0x05000000);
    add(packet(4, 206, fb(0xaaaa, 0, fir_fci)));
    add(packet(1, 205, fb(0xaaaa, 0x1234, {0x00, 0x0a, 0x80, 0x01})));  // 10, 11 and 25
    // REMB of 5,000,000.5 bps is not representable: mantissa 78125 * 2^6 = 5,000,000.
    Bytes remb{
        'R',           'E', 'M', 'B', 1, uint8_t(6 << 2 | (78125 >> 16)), uint8_t(78125 >> 8),
        uint8_t(78125)};
    put32(remb, 0x1234);
    add(packet(15, 206, fb(0xaaaa, 0, remb)));
    add(packet(0, 202, {0, 0, 0, 0}));  // an empty SDES chunk list

    auto r = parse_rtcp_compound(all);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->size(), 6u);
    auto& rr = std::get<RtcpReceiverReport>((*r)[0]);
    ASSERT_EQ(rr.blocks.size(), 3u);
    EXPECT_EQ(rr.blocks[1].fraction_lost, 40);
    EXPECT_EQ(rr.blocks[1].cumulative_lost, -2);
    EXPECT_EQ(rr.blocks[0].jitter, 1001u);
    EXPECT_EQ(std::get<RtcpPli>((*r)[1]).media_ssrc, 0x1234u);
    EXPECT_EQ(std::get<RtcpFir>((*r)[2]).media_ssrcs, std::vector<uint32_t>{0x1234});
    EXPECT_EQ(std::get<RtcpNack>((*r)[3]).lost, (std::vector<uint16_t>{10, 11, 26}));
    auto& rb = std::get<RtcpRemb>((*r)[4]);
    EXPECT_FLOAT_EQ(rb.bitrate_bps, 5'000'000.f);
    EXPECT_EQ(rb.ssrcs, std::vector<uint32_t>{0x1234});
    EXPECT_EQ(std::get<RtcpOther>((*r)[5]).packet_type, 202);
}

// Packets written out byte by byte as they travel, so the parser's own idea of lengths and
// fields cannot leak into the expectation.
TEST(RtcpParse, LiteralPackets) {
    const Bytes compound = {
        // SR: V=2, one block, PT 200, length 12 words; sender 0x0000bbbb; NTP, RTP time,
        // packet and octet counts; the block for 0x1234: 25/256 lost, 2 lost in all,
        // highest 0x00010005, jitter 7, LSR 0x11223344, DLSR 0x00000100.
        0x81,
        0xc8,
        0x00,
        0x0c,
        0x00,
        0x00,
        0xbb,
        0xbb,
        0xe1,
        0x2a,
        0x00,
        0x00,
        0x10,
        0x00,
        0x00,
        0x00,
        0x00,
        0x01,
        0x5f,
        0x90,
        0x00,
        0x00,
        0x00,
        0x0a,
        0x00,
        0x00,
        0x30,
        0x39,
        0x00,
        0x00,
        0x12,
        0x34,
        0x19,
        0x00,
        0x00,
        0x02,
        0x00,
        0x01,
        0x00,
        0x05,
        0x00,
        0x00,
        0x00,
        0x07,
        0x11,
        0x22,
        0x33,
        0x44,
        0x00,
        0x00,
        0x01,
        0x00,
        // PLI: FMT 1, PT 206, length 2; sender 0xaaaa, media 0x1234.
        0x81,
        0xce,
        0x00,
        0x02,
        0x00,
        0x00,
        0xaa,
        0xaa,
        0x00,
        0x00,
        0x12,
        0x34,
        // Generic NACK: FMT 1, PT 205, length 3; PID 0x0100, BLP 0x0003 (0x0101, 0x0102).
        0x81,
        0xcd,
        0x00,
        0x03,
        0x00,
        0x00,
        0xaa,
        0xaa,
        0x00,
        0x00,
        0x12,
        0x34,
        0x01,
        0x00,
        0x00,
        0x03,
        // FIR: FMT 4, PT 206, length 4; media 0; one entry for 0x1234, sequence 9.
        0x84,
        0xce,
        0x00,
        0x04,
        0x00,
        0x00,
        0xaa,
        0xaa,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x12,
        0x34,
        0x09,
        0x00,
        0x00,
        0x00,
        // REMB: FMT 15, PT 206, length 5; "REMB", one SSRC, exponent 2, mantissa 250,000
        // (0x3d090): 1,000,000 bps; for 0x1234.
        0x8f,
        0xce,
        0x00,
        0x05,
        0x00,
        0x00,
        0xaa,
        0xaa,
        0x00,
        0x00,
        0x00,
        0x00,
        'R',
        'E',
        'M',
        'B',
        0x01,
        0x0b,
        0xd0,
        0x90,
        0x00,
        0x00,
        0x12,
        0x34,
        // BYE: one SSRC, PT 203, length 1.
        0x81,
        0xcb,
        0x00,
        0x01,
        0x00,
        0x00,
        0xaa,
        0xaa,
    };
    auto r = parse_rtcp_compound(compound);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->size(), 6u);
    auto& sr = std::get<RtcpReceiverReport>((*r)[0]);
    EXPECT_TRUE(sr.from_sender_report);
    EXPECT_EQ(sr.sender_ssrc, 0xbbbbu);
    ASSERT_EQ(sr.blocks.size(), 1u);
    EXPECT_EQ(sr.blocks[0].ssrc, 0x1234u);
    EXPECT_EQ(sr.blocks[0].fraction_lost, 25);
    EXPECT_EQ(sr.blocks[0].cumulative_lost, 2);
    EXPECT_EQ(sr.blocks[0].highest_seq, 0x00010005u);
    EXPECT_EQ(sr.blocks[0].jitter, 7u);
    EXPECT_EQ(sr.blocks[0].last_sr, 0x11223344u);
    EXPECT_EQ(sr.blocks[0].delay_since_last_sr, 0x100u);
    auto& pli = std::get<RtcpPli>((*r)[1]);
    EXPECT_EQ(pli.sender_ssrc, 0xaaaau);
    EXPECT_EQ(pli.media_ssrc, 0x1234u);
    EXPECT_EQ(std::get<RtcpNack>((*r)[2]).lost, (std::vector<uint16_t>{0x0100, 0x0101, 0x0102}));
    EXPECT_EQ(std::get<RtcpFir>((*r)[3]).media_ssrcs, std::vector<uint32_t>{0x1234});
    auto& remb = std::get<RtcpRemb>((*r)[4]);
    EXPECT_FLOAT_EQ(remb.bitrate_bps, 1'000'000.f);
    EXPECT_EQ(remb.ssrcs, std::vector<uint32_t>{0x1234});
    EXPECT_EQ(std::get<RtcpOther>((*r)[5]).packet_type, 203);

    // One byte short of what the PLI's length field claims.
    const Bytes short_pli = {0x81, 0xce, 0x00, 0x02, 0x00, 0x00, 0xaa, 0xaa, 0x00, 0x00, 0x12};
    EXPECT_FALSE(parse_rtcp_compound(short_pli).has_value());
}

TEST(RtcpParse, MalformedIsAnError) {
    Bytes pli = packet(1, 206, fb(1, 2));
    Bytes bad_version = pli;
    bad_version[0] = 0x41;
    Bytes too_long = pli;
    too_long[3] = 9;
    Bytes rr_short =
        packet(2, 201, report_block(1, 0, 0));  // says two blocks, has not even one whole
    Bytes remb_short = packet(15, 206, fb(1, 0, {'R', 'E', 'M', 'B', 3, 0, 0, 1}));
    for (const Bytes& b : {Bytes{}, Bytes{0x80, 0xc9}, bad_version, too_long, rr_short, remb_short})
        EXPECT_FALSE(parse_rtcp_compound(b).has_value());
}

}  // namespace
}  // namespace zr::webrtc
