#include "webrtc/rtcp.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zr::webrtc {
namespace {

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

constexpr uint8_t PT_SR = 200;
constexpr uint8_t PT_RR = 201;
constexpr uint8_t PT_RTPFB = 205;
constexpr uint8_t PT_PSFB = 206;
constexpr size_t REPORT_BLOCK_SIZE = 24;

RtcpReportBlock parse_block(const uint8_t* p) {
    RtcpReportBlock b;
    b.ssrc = be32(p);
    b.fraction_lost = p[4];
    int32_t lost = int32_t(uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7]);
    if (lost & 0x800000) lost -= 0x1000000;  // 24-bit signed
    b.cumulative_lost = lost;
    b.highest_seq = be32(p + 8);
    b.jitter = be32(p + 12);
    b.last_sr = be32(p + 16);
    b.delay_since_last_sr = be32(p + 20);
    return b;
}

// One packet: `p` points at its header, `len` is its whole length in bytes.
Result<RtcpPacket> parse_one(const uint8_t* p, size_t len) {
    uint8_t count = p[0] & 0x1f;
    uint8_t pt = p[1];
    const uint8_t* body = p + 4;
    size_t body_len = len - 4;
    if ((p[0] & 0x20) && len > 4) {  // padding: the last byte says how much
        size_t pad = p[len - 1];
        if (pad == 0 || pad > body_len) return fail("RTCP padding longer than the packet");
        body_len -= pad;
    }
    switch (pt) {
        case PT_SR:
        case PT_RR: {
            size_t fixed = pt == PT_SR ? 24 : 4;
            if (body_len < fixed + count * REPORT_BLOCK_SIZE)
                return fail(
                    fmt::format("RTCP report of {} bytes too short for {} blocks", len, count));
            RtcpReceiverReport rr;
            rr.sender_ssrc = be32(body);
            rr.from_sender_report = pt == PT_SR;
            for (size_t i = 0; i < count; ++i)
                rr.blocks.push_back(parse_block(body + fixed + i * REPORT_BLOCK_SIZE));
            return rr;
        }
        case PT_RTPFB:
        case PT_PSFB: {
            if (body_len < 8) return fail("RTCP feedback packet too short");
            uint32_t sender = be32(body);
            uint32_t media = be32(body + 4);
            const uint8_t* fci = body + 8;
            size_t fci_len = body_len - 8;
            if (pt == PT_RTPFB && count == 1) {  // generic NACK
                RtcpNack n{sender, media, {}};
                for (size_t off = 0; off + 4 <= fci_len; off += 4) {
                    uint16_t pid = be16(fci + off);
                    uint16_t blp = be16(fci + off + 2);
                    n.lost.push_back(pid);
                    for (int bit = 0; bit < 16; ++bit)
                        if (blp & (1u << bit)) n.lost.push_back(uint16_t(pid + bit + 1));
                }
                return n;
            }
            if (pt == PT_PSFB && count == 1) return RtcpPli{sender, media};
            if (pt == PT_PSFB && count == 4) {
                RtcpFir f{sender, {}};
                for (size_t off = 0; off + 8 <= fci_len; off += 8)
                    f.media_ssrcs.push_back(be32(fci + off));
                return f;
            }
            if (pt == PT_PSFB && count == 15 && fci_len >= 8 && fci[0] == 'R' && fci[1] == 'E' &&
                fci[2] == 'M' && fci[3] == 'B') {
                uint8_t num = fci[4];
                uint8_t exp = fci[5] >> 2;
                uint32_t mantissa = uint32_t(fci[5] & 0x03) << 16 | uint32_t(fci[6]) << 8 | fci[7];
                if (fci_len < 8 + size_t(num) * 4) return fail("REMB shorter than its SSRC list");
                RtcpRemb r{sender, float(std::ldexp(double(mantissa), exp)), {}};
                for (size_t i = 0; i < num; ++i) r.ssrcs.push_back(be32(fci + 8 + i * 4));
                return r;
            }
            return RtcpOther{pt, count};
        }
        default:
            return RtcpOther{pt, count};
    }
}

}  // namespace

Result<std::vector<RtcpPacket>> parse_rtcp_compound(std::span<const uint8_t> bytes) {
    std::vector<RtcpPacket> out;
    size_t off = 0;
    if (bytes.empty()) return fail("empty RTCP packet");
    while (off < bytes.size()) {
        if (bytes.size() - off < 4) return fail("RTCP header truncated");
        const uint8_t* p = bytes.data() + off;
        if ((p[0] >> 6) != 2) return fail(fmt::format("RTCP version {} is not 2", p[0] >> 6));
        size_t len = (size_t(be16(p + 2)) + 1) * 4;
        if (len > bytes.size() - off)
            return fail(fmt::format("RTCP packet of {} bytes exceeds the {} left", len,
                                    bytes.size() - off));
        auto one = parse_one(p, len);
        if (!one) return fail(one.error());
        out.push_back(std::move(*one));
        off += len;
    }
    return out;
}

}  // namespace zr::webrtc
