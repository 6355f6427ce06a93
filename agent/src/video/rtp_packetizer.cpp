#include "video/rtp_packetizer.hpp"

#include <bit>
#include <chrono>

namespace zr {

namespace {

constexpr uint8_t NAL_IDR = 5;
constexpr uint8_t NAL_SPS = 7;
constexpr uint8_t NAL_PPS = 8;
constexpr uint8_t NAL_FU_A = 28;
// Minimum payload that can carry an FU-A fragment: indicator, header, one byte.
constexpr size_t FU_A_MIN_LIMIT = 3;

uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> s) {
    std::vector<std::span<const uint8_t>> out;
    const size_t n = s.size();
    // Position just after each start code (00 00 01, also the tail of 00 00 00 01).
    std::vector<std::pair<size_t, size_t>> marks;  // (start code begin, payload begin)
    for (size_t i = 0; i + 2 < n;) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            size_t begin = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            marks.emplace_back(begin, i + 3);
            i += 3;
        } else {
            ++i;
        }
    }
    for (size_t k = 0; k < marks.size(); ++k) {
        size_t from = marks[k].second;
        size_t to = k + 1 < marks.size() ? marks[k + 1].first : n;
        // Trailing zero bytes belong to no unit.
        while (to > from && s[to - 1] == 0) --to;
        if (to > from) out.push_back(s.subspan(from, to - from));
    }
    return out;
}

Result<std::vector<Payload>> H264Payloader::packetize(std::span<const uint8_t> au, size_t limit) {
    std::vector<Payload> out;
    if (au.empty()) return out;
    if (limit < FU_A_MIN_LIMIT) return fail("payload limit too small for H.264 fragments");
    auto nals = split_annexb(au);
    if (nals.empty()) return fail("access unit holds no NAL unit start code");

    bool has_sps = false, has_pps = false, has_idr = false;
    for (auto nal : nals) {
        uint8_t t = nal[0] & 0x1f;
        has_sps |= t == NAL_SPS;
        has_pps |= t == NAL_PPS;
        has_idr |= t == NAL_IDR;
    }

    auto emit = [&](std::span<const uint8_t> nal) {
        if (nal.size() <= limit) {
            out.emplace_back(nal.begin(), nal.end());
            return;
        }
        const uint8_t indicator = (nal[0] & 0xe0) | NAL_FU_A;
        const uint8_t type = nal[0] & 0x1f;
        auto rest = nal.subspan(1);
        const size_t chunk = limit - 2;
        for (size_t off = 0; off < rest.size(); off += chunk) {
            size_t len = std::min(chunk, rest.size() - off);
            uint8_t fu = type;
            if (off == 0) fu |= 0x80;
            if (off + len == rest.size()) fu |= 0x40;
            Payload p;
            p.reserve(len + 2);
            p.push_back(indicator);
            p.push_back(fu);
            p.insert(p.end(), rest.begin() + off, rest.begin() + off + len);
            out.push_back(std::move(p));
        }
    };

    if (has_idr) {
        if (!has_sps && !sps_.empty()) emit(sps_);
        if (!has_pps && !pps_.empty()) emit(pps_);
    }
    for (auto nal : nals) {
        uint8_t t = nal[0] & 0x1f;
        if (t == NAL_SPS) sps_.assign(nal.begin(), nal.end());
        if (t == NAL_PPS) pps_.assign(nal.begin(), nal.end());
        emit(nal);
    }
    return out;
}

std::vector<uint8_t> build_rtp_packet(const RtpHeader& h, std::span<const uint8_t> payload) {
    std::vector<uint8_t> p(RTP_HEADER_BYTES + payload.size());
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7f));
    p[2] = static_cast<uint8_t>(h.seq >> 8);
    p[3] = static_cast<uint8_t>(h.seq);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(h.timestamp >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(h.ssrc >> (24 - 8 * i));
    }
    std::copy(payload.begin(), payload.end(), p.begin() + RTP_HEADER_BYTES);
    return p;
}

Result<RtpPacketView> parse_rtp_packet(std::span<const uint8_t> b) {
    if (b.size() < RTP_HEADER_BYTES) return fail("RTP packet shorter than its header");
    if ((b[0] >> 6) != 2) return fail("RTP version is not 2");
    RtpPacketView v;
    v.header.marker = (b[1] & 0x80) != 0;
    v.header.payload_type = b[1] & 0x7f;
    v.header.seq = static_cast<uint16_t>((b[2] << 8) | b[3]);
    v.header.timestamp =
        (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7];
    v.header.ssrc =
        (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | b[11];
    size_t off = RTP_HEADER_BYTES + 4 * size_t(b[0] & 0x0f);
    if (b[0] & 0x10) {
        if (b.size() < off + 4) return fail("RTP header extension truncated");
        size_t words = (size_t(b[off + 2]) << 8) | b[off + 3];
        off += 4 + 4 * words;
    }
    size_t end = b.size();
    if (b[0] & 0x20) {
        size_t pad = b.back();
        if (pad == 0 || pad > end) return fail("RTP padding length invalid");
        end -= pad;
    }
    if (off > end) return fail("RTP packet truncated");
    v.payload = b.subspan(off, end - off);
    return v;
}

uint64_t process_clock_us() {
    static const auto origin = std::chrono::steady_clock::now();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - origin)
                                     .count());
}

uint32_t rtp_ts_base(uint64_t clock_us) {
    return static_cast<uint32_t>(std::rotl(clock_us, 17));
}

uint32_t rtp_frame_timestamp(uint32_t ts_base, uint64_t elapsed_us) {
    unsigned __int128 ticks =
        static_cast<unsigned __int128>(elapsed_us) * RTP_CLOCK_RATE / 1'000'000;
    return ts_base + static_cast<uint32_t>(ticks);
}

uint32_t backlog_tolerance(uint32_t frame_rate) {
    uint64_t f = frame_rate == 0 ? 1 : frame_rate;
    return static_cast<uint32_t>(std::max<uint64_t>(2, (f * 333 + 999) / 1000));
}

uint64_t rtp_pacing_rate(uint32_t target_bitrate, uint64_t wire_bytes, bool keyframe,
                         uint32_t frame_rate) {
    // Floor of the pacing basis: tiny targets would spread a frame over seconds.
    constexpr uint64_t MIN_PACING_BASIS = 150'000;
    uint64_t p = std::max<uint64_t>(target_bitrate, MIN_PACING_BASIS);
    // About 2.35 x the target, so a frame leaves well inside its interval.
    uint64_t r = (p * 10'000 + 4'249) / 4'250;
    if (keyframe) {
        uint64_t f = frame_rate == 0 ? 1 : frame_rate;
        r = std::max(r, sat_mul(sat_mul(wire_bytes, 8), f));
    }
    return r;
}

uint64_t rtp_wire_bytes(const std::vector<Payload>& payloads) {
    uint64_t w = 0;
    for (auto& p : payloads) w = sat_add(w, p.size() + RTP_HEADER_BYTES);
    return w;
}

uint64_t rtp_pace_due_us(uint64_t wire_sent, uint64_t rate_bps) {
    if (rate_bps == 0) return 0;
    return sat_mul(wire_sent, 8'000'000) / rate_bps;
}

}  // namespace zr
