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
    Bytes remb{'R', 'E', 'M', 'B', 1, uint8_t(6 << 2 | (78125 >> 16)), uint8_t(78125 >> 8), uint8_t(78125)};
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

TEST(RtcpParse, MalformedIsAnError) {
    Bytes pli = packet(1, 206, fb(1, 2));
    Bytes bad_version = pli;
    bad_version[0] = 0x41;
    Bytes too_long = pli;
    too_long[3] = 9;
    Bytes rr_short = packet(2, 201, report_block(1, 0, 0));  // says two blocks, has not even one whole
    Bytes remb_short = packet(15, 206, fb(1, 0, {'R', 'E', 'M', 'B', 3, 0, 0, 1}));
    for (const Bytes& b : {Bytes{}, Bytes{0x80, 0xc9}, bad_version, too_long, rr_short, remb_short})
        EXPECT_FALSE(parse_rtcp_compound(b).has_value());
}

}  // namespace
}  // namespace zr::webrtc
