// The test viewer's own readers of the agent's video, on hand-written bytes: they judge the
// agent's packets, so they are checked against the wire formats, not against the agent's writers.
#include <gtest/gtest.h>

#include "viewer/h264_receiver.hpp"

namespace zr::testing {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fixed RTP header: version 2, marker, payload type 96, the sequence number, timestamp 0x1000,
// SSRC 0x0a0b0c0d; `first` is the first byte (version, padding, extension, CSRC count).
Bytes rtp(uint16_t seq, bool marker, Bytes payload, uint32_t ts = 0x1000, uint8_t first = 0x80) {
    Bytes h{first,
            uint8_t((marker ? 0x80 : 0) | 96),
            uint8_t(seq >> 8),
            uint8_t(seq),
            uint8_t(ts >> 24),
            uint8_t(ts >> 16),
            uint8_t(ts >> 8),
            uint8_t(ts),
            0x0a,
            0x0b,
            0x0c,
            0x0d};
    return cat({h, payload});
}

TEST(ViewerRtp, ReadsTheHeaderPastCsrcsExtensionAndPadding) {
    const Bytes body{0x41, 0x9a};
    struct Case {
        const char* name;
        Bytes packet;
    };
    const Case cases[] = {
        {"plain", rtp(0x1234, true, body)},
        {"two CSRCs", rtp(0x1234, true, cat({{1, 2, 3, 4, 5, 6, 7, 8}, body}), 0x1000, 0x82)},
        {"extension",
         rtp(0x1234, true, cat({{0xbe, 0xde, 0, 1, 0x10, 0xff, 0, 0}, body}), 0x1000, 0x90)},
        {"padding", rtp(0x1234, true, cat({body, {0, 0, 3}}), 0x1000, 0xa0)},
        {"all three",
         rtp(0x1234, true, cat({{9, 9, 9, 9}, {0xbe, 0xde, 0, 0}, body, {2, 2}}), 0x1000, 0xb1)},
    };
    for (const auto& c : cases) {
        auto p = read_rtp_packet(c.packet);
        ASSERT_TRUE(p) << c.name << ": " << p.error().text();
        EXPECT_TRUE(p->marker) << c.name;
        EXPECT_EQ(p->payload_type, 96) << c.name;
        EXPECT_EQ(p->seq, 0x1234) << c.name;
        EXPECT_EQ(p->timestamp, 0x1000u) << c.name;
        EXPECT_EQ(p->ssrc, 0x0a0b0c0du) << c.name;
        EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), body) << c.name;
    }

    const Case bad[] = {
        {"eleven bytes", Bytes(11, 0x80)},
        {"version 1", rtp(1, true, body, 0x1000, 0x40)},
        {"CSRCs beyond the end", rtp(1, true, {1, 2, 3}, 0x1000, 0x82)},
        {"extension cut short", rtp(1, true, {0xbe, 0xde}, 0x1000, 0x90)},
        {"extension longer than the packet", rtp(1, true, {0xbe, 0xde, 0, 5, 1}, 0x1000, 0x90)},
        {"padding of 0", rtp(1, true, {0x41, 0}, 0x1000, 0xa0)},
        {"padding beyond the payload", rtp(1, true, {0x41, 9}, 0x1000, 0xa0)},
    };
    for (const auto& c : bad) EXPECT_FALSE(read_rtp_packet(c.packet)) << c.name;
}

const Bytes SPS{0x67, 0x64, 0x00, 0x33};
const Bytes PPS{0x68, 0xee, 0x3c, 0x80};

TEST(ViewerRtp, ReassemblesAggregatesFragmentsAndSingleUnits) {
    RtpH264Depacketizer d;
    // STAP-A of SPS and PPS, then an IDR slice (NRI 3) in three FU-A fragments.
    auto stap = cat({{0x78, 0, 4}, SPS, {0, 4}, PPS});
    EXPECT_TRUE(d.push(rtp(10, false, stap))->empty());
    EXPECT_TRUE(d.push(rtp(11, false, {0x7c, 0x85, 1, 2}))->empty());
    EXPECT_TRUE(d.push(rtp(12, false, {0x7c, 0x05, 3}))->empty());
    auto units = d.push(rtp(13, true, {0x7c, 0x45, 4, 5}));
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 1u);
    const auto& key = units->front();
    EXPECT_TRUE(key.complete);
    EXPECT_TRUE(key.keyframe);
    EXPECT_EQ(key.timestamp, 0x1000u);
    EXPECT_EQ(key.annexb,
              cat({{0, 0, 0, 1}, SPS, {0, 0, 0, 1}, PPS, {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5}}));

    // A delta slice as one single-unit packet.
    units = d.push(rtp(14, true, {0x41, 0x9a, 7}, 0x1bb8));
    ASSERT_EQ(units->size(), 1u);
    EXPECT_TRUE(units->front().complete);
    EXPECT_FALSE(units->front().keyframe);
    EXPECT_EQ(units->front().annexb, (Bytes{0, 0, 0, 1, 0x41, 0x9a, 7}));

    EXPECT_FALSE(d.push(Bytes{0x80, 0x60}));  // not RTP: an error, nothing changes
}

TEST(ViewerRtp, MarksBrokenUnitsIncompleteAndRecovers) {
    struct Case {
        const char* name;
        std::vector<Bytes> payloads;   // sent with consecutive numbers, marker on the last
        uint16_t skip_after = 0xffff;  // a sequence gap after this index
    };
    const Case cases[] = {
        {"fragment without an end bit", {{0x7c, 0x85, 1}, {0x7c, 0x05, 2}}},
        {"start and end bit in one fragment", {{0x7c, 0xc5, 1}}},
        {"reserved bit in a fragment", {{0x7c, 0xa5, 1}, {0x7c, 0x45, 2}}},
        {"fragment whose start was lost", {{0x7c, 0x05, 1}, {0x7c, 0x45, 2}}},
        {"fragment of another unit type", {{0x7c, 0x85, 1}, {0x7c, 0x41, 2}}},
        {"new start before the end", {{0x7c, 0x85, 1}, {0x7c, 0x85, 2}, {0x7c, 0x45, 3}}},
        {"single unit inside a fragmented one", {{0x7c, 0x85, 1}, {0x41, 2}, {0x7c, 0x45, 3}}},
        {"aggregate size beyond the payload", {cat({{0x78, 0, 9}, SPS})}},
        {"aggregate with a stray byte", {cat({{0x78, 0, 4}, SPS, {0}})}},
        {"aggregate of an empty unit", {cat({{0x78, 0, 0}, {0, 4}, SPS})}},
        {"forbidden bit", {{0xc1, 2}}},
        {"FU-B (interleaved mode)", {{0x7d, 0x85, 0, 1, 1}}},
        {"sequence gap", {{0x7c, 0x85, 1}, {0x7c, 0x05, 2}, {0x7c, 0x45, 3}}, 0},
    };
    for (const auto& c : cases) {
        RtpH264Depacketizer d;
        uint16_t seq = 100;
        std::vector<AccessUnit> units;
        for (size_t i = 0; i < c.payloads.size(); ++i) {
            auto out = d.push(rtp(seq, i + 1 == c.payloads.size(), c.payloads[i]));
            ASSERT_TRUE(out) << c.name;
            units.insert(units.end(), out->begin(), out->end());
            seq += i == c.skip_after ? 2 : 1;
        }
        ASSERT_EQ(units.size(), 1u) << c.name;
        EXPECT_FALSE(units[0].complete) << c.name;
        // The next unit is whole again.
        auto next = d.push(rtp(seq, true, {0x41, 9}, 0x2000));
        ASSERT_EQ(next->size(), 1u) << c.name;
        EXPECT_TRUE(next->front().complete) << c.name;
    }

    // A unit whose marker was lost ends, incomplete, when the next timestamp starts.
    RtpH264Depacketizer d;
    EXPECT_TRUE(d.push(rtp(1, false, {0x41, 1}))->empty());
    auto units = d.push(rtp(2, true, {0x41, 2}, 0x2000));
    ASSERT_EQ(units->size(), 2u);
    EXPECT_FALSE((*units)[0].complete);
    EXPECT_TRUE((*units)[1].complete);
}

// A frame that starts with an IDR slice; the rest is filler without start codes.
Bytes keyframe_data(size_t n) {
    Bytes b(n, 0xab);
    const Bytes idr{0, 0, 0, 1, 0x65};
    std::copy(idr.begin(), idr.end(), b.begin());
    return b;
}

Bytes piece(uint8_t flags, uint16_t frame, uint16_t index, std::span<const uint8_t> payload) {
    return cat({{flags, uint8_t(frame >> 8), uint8_t(frame), uint8_t(index >> 8), uint8_t(index)},
                Bytes(payload.begin(), payload.end())});
}

TEST(ViewerPieces, ReassemblesAFrameWhosePiecesComeInAnyOrder) {
    // 40,000 bytes of keyframe numbered 7: 16,000 + 16,000 + 8,000.
    const Bytes data = keyframe_data(40'000);
    const std::span<const uint8_t> all(data);
    PieceAssembler a;
    auto r = a.push(piece(0x83, 7, 2, all.subspan(32'000)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(*r);
    r = a.push(piece(0x81, 7, 0, all.subspan(0, 16'000)));
    ASSERT_TRUE(r && !*r);
    r = a.push(piece(0x81, 7, 1, all.subspan(16'000, 16'000)));
    ASSERT_TRUE(r && *r) << (r ? "no frame" : r.error().text());
    EXPECT_EQ((*r)->frame_number, 7);
    EXPECT_TRUE((*r)->keyframe);
    EXPECT_EQ((*r)->data, data);

    EXPECT_EQ(a.incomplete_frames(), 0u);

    // An empty frame is one 5-byte message; the frame number wraps from 65,535 to 0.
    PieceAssembler w;
    r = w.push(Bytes{0x82, 0xff, 0xff, 0, 0});
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((*r)->data.empty());
    r = w.push(Bytes{0x82, 0, 0, 0, 0});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->frame_number, 0);
}

TEST(ViewerPieces, GivesUpAFrameOvertakenByANewerOne) {
    const Bytes delta(16'000, 0x41);
    PieceAssembler a;
    ASSERT_TRUE(a.push(piece(0x80, 1, 0, delta)));
    auto r = a.push(piece(0x82, 2, 0, std::span(delta).first(10)));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->frame_number, 2);
    EXPECT_EQ(a.incomplete_frames(), 1u);
    // The overtaken frame's last piece comes too late and is dropped without a word.
    r = a.push(piece(0x82, 1, 1, std::span(delta).first(10)));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST(ViewerPieces, RefusesPiecesThatBreakTheFormat) {
    const Bytes full = keyframe_data(16'000), some = keyframe_data(100), delta(16'000, 0x41);
    struct Case {
        const char* name;
        std::vector<Bytes> messages;  // the last one is refused
    };
    const Case cases[] = {
        {"four bytes", {{0x82, 0, 1, 0}}},
        {"bit 7 clear", {{0x02, 0, 1, 0, 0}}},
        {"a reserved bit", {{0x86, 0, 1, 0, 0}}},
        {"payload beyond 16,000 bytes", {piece(0x83, 1, 0, keyframe_data(16'001))}},
        {"short piece that is not the last", {piece(0x81, 1, 0, some)}},
        {"empty last piece after others", {piece(0x81, 1, 0, full), piece(0x83, 1, 1, {})}},
        {"keyframe flag differs within a frame",
         {piece(0x81, 1, 0, full), piece(0x82, 1, 1, some)}},
        {"piece index repeated", {piece(0x81, 1, 0, full), piece(0x81, 1, 0, full)}},
        {"second last piece", {piece(0x83, 1, 2, some), piece(0x83, 1, 3, some)}},
        {"piece after the last", {piece(0x83, 1, 1, some), piece(0x81, 1, 2, full)}},
        {"keyframe without an IDR slice or SPS", {piece(0x83, 1, 0, std::span(delta).first(50))}},
        {"delta frame holding an IDR slice", {piece(0x82, 1, 0, some)}},
    };
    for (const auto& c : cases) {
        PieceAssembler a;
        for (size_t i = 0; i + 1 < c.messages.size(); ++i)
            ASSERT_TRUE(a.push(c.messages[i])) << c.name;
        EXPECT_FALSE(a.push(c.messages.back())) << c.name;
    }
}

}  // namespace
}  // namespace zr::testing
