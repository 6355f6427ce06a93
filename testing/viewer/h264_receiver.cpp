#include "viewer/h264_receiver.hpp"

#include <fmt/format.h>

namespace zr::testing {

namespace {
constexpr size_t RTP_FIXED_HEADER = 12;
constexpr uint8_t NAL_IDR = 5;
constexpr uint8_t NAL_SPS = 7;
constexpr uint8_t NAL_STAP_A = 24;
constexpr uint8_t NAL_FU_A = 28;
// Frames waiting for pieces at once; older ones are given up beyond this.
constexpr size_t OPEN_FRAMES = 16;

uint16_t be16(std::span<const uint8_t> b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}
uint32_t be32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// a comes after b on a wrapping 16-bit counter.
bool newer(uint16_t a, uint16_t b) {
    return int16_t(uint16_t(a - b)) > 0;
}

// Whether an Annex B stream holds a NAL unit of the type (3- or 4-byte start codes).
bool has_nal(std::span<const uint8_t> s, uint8_t type) {
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1f) == type) return true;
    return false;
}
}  // namespace

Result<RtpPacket> read_rtp_packet(std::span<const uint8_t> b) {
    if (b.size() < RTP_FIXED_HEADER) return fail(fmt::format("RTP packet of {} bytes", b.size()));
    if (b[0] >> 6 != 2) return fail(fmt::format("RTP version {}", b[0] >> 6));
    RtpPacket p;
    p.marker = b[1] & 0x80;
    p.payload_type = b[1] & 0x7f;
    p.seq = be16(b, 2);
    p.timestamp = be32(b, 4);
    p.ssrc = be32(b, 8);
    size_t at = RTP_FIXED_HEADER + 4 * size_t(b[0] & 0x0f);  // CSRC list
    if (b[0] & 0x10) {
        if (b.size() < at + 4) return fail("RTP header extension cut short");
        at += 4 + 4 * size_t(be16(b, at + 2));
    }
    size_t end = b.size();
    if (b[0] & 0x20) {
        size_t pad = b.back();
        if (pad == 0 || at + pad > end) return fail(fmt::format("RTP padding of {} bytes", pad));
        end -= pad;
    }
    if (at > end) return fail("RTP header longer than the packet");
    p.payload = b.subspan(at, end - at);
    return p;
}

void RtpH264Depacketizer::add_nal(std::span<const uint8_t> nal) {
    static constexpr uint8_t start[4] = {0, 0, 0, 1};
    cur_.annexb.insert(cur_.annexb.end(), start, start + 4);
    cur_.annexb.insert(cur_.annexb.end(), nal.begin(), nal.end());
    if ((nal[0] & 0x1f) == NAL_IDR) cur_.keyframe = true;
}

// RFC 6184 5.7.1: after the STAP-A byte, units of a 16-bit size and a NAL unit, to the end.
void RtpH264Depacketizer::add_stap_a(std::span<const uint8_t> p) {
    size_t at = 1;
    if (at == p.size()) cur_.complete = false;  // an aggregate of nothing
    while (at < p.size()) {
        if (at + 2 > p.size()) {
            cur_.complete = false;
            return;
        }
        size_t n = be16(p, at);
        at += 2;
        if (n == 0 || at + n > p.size()) {
            cur_.complete = false;
            return;
        }
        add_nal(p.subspan(at, n));
        at += n;
    }
}

// RFC 6184 5.8: FU indicator (F, NRI, 28), FU header (S, E, R, type), then the fragment.
void RtpH264Depacketizer::add_fu_a(std::span<const uint8_t> p) {
    if (p.size() < 3) {
        cur_.complete = false;
        fu_type_.reset();
        return;
    }
    const bool start = p[1] & 0x80, end = p[1] & 0x40;
    const uint8_t type = p[1] & 0x1f;
    if ((start && end) || (p[1] & 0x20)) {  // one fragment can not be a whole unit; R is 0
        cur_.complete = false;
        fu_type_.reset();
        return;
    }
    if (start) {
        if (fu_type_) cur_.complete = false;  // the previous unit never ended
        const uint8_t header = uint8_t((p[0] & 0xe0) | type);
        add_nal(std::span<const uint8_t>(&header, 1));
        fu_type_ = type;
    } else if (!fu_type_ || *fu_type_ != type) {
        cur_.complete = false;  // its start was lost, or it belongs to another unit
        fu_type_.reset();
        return;
    }
    cur_.annexb.insert(cur_.annexb.end(), p.begin() + 2, p.end());
    if (end) fu_type_.reset();
}

Result<std::vector<AccessUnit>> RtpH264Depacketizer::push(std::span<const uint8_t> rtp) {
    auto pkt = read_rtp_packet(rtp);
    if (!pkt) return fail(pkt.error());
    std::vector<AccessUnit> out;
    auto finish = [&] {
        if (fu_type_) cur_.complete = false;
        out.push_back(std::move(cur_));
        cur_ = {};
        open_ = false;
        fu_type_.reset();
    };
    // A lost packet may have been the end of the unit in progress or the start of this one.
    const bool gap = last_seq_ && uint16_t(*last_seq_ + 1) != pkt->seq;
    last_seq_ = pkt->seq;
    if (open_ && pkt->timestamp != cur_.timestamp) {
        cur_.complete = false;  // its marker never came
        finish();
    }
    if (!open_) {
        cur_.timestamp = pkt->timestamp;
        open_ = true;
    }
    if (gap) cur_.complete = false;

    auto p = pkt->payload;
    const uint8_t type = p.empty() ? 0 : p[0] & 0x1f;
    if (fu_type_ && type != NAL_FU_A) {
        cur_.complete = false;  // a fragmented unit never ended
        fu_type_.reset();
    }
    if (p.empty() || (p[0] & 0x80)) {
        cur_.complete = false;  // nothing, or the forbidden bit
    } else if (type == NAL_STAP_A) {
        add_stap_a(p);
    } else if (type == NAL_FU_A) {
        add_fu_a(p);
    } else if (type >= 1 && type <= 23) {
        add_nal(p);
    } else {
        cur_.complete = false;  // 0, STAP-B, MTAP, FU-B or reserved: not of mode 1
    }
    if (pkt->marker) finish();
    return out;
}

Result<PieceHeader> read_piece_header(std::span<const uint8_t> m) {
    if (m.size() < PIECE_HEADER_BYTES)
        return fail(fmt::format("video piece of {} bytes", m.size()));
    if ((m[0] & 0xfc) != 0x80) return fail(fmt::format("video piece flags {:#04x}", m[0]));
    if (m.size() > PIECE_HEADER_BYTES + PIECE_PAYLOAD_BYTES)
        return fail(fmt::format("video piece carries {} bytes", m.size() - PIECE_HEADER_BYTES));
    return PieceHeader{.last = (m[0] & 0x02) != 0,
                       .keyframe = (m[0] & 0x01) != 0,
                       .frame_number = be16(m, 1),
                       .piece_index = be16(m, 3)};
}

Result<std::optional<PieceFrame>> PieceAssembler::push(std::span<const uint8_t> message) {
    auto h = read_piece_header(message);
    if (!h) return fail(h.error());
    const auto payload = message.subspan(PIECE_HEADER_BYTES);
    const uint16_t number = h->frame_number, index = h->piece_index;
    auto where = [&] { return fmt::format("piece {} of frame {}", index, number); };
    // Only a frame's last piece may be short; a frame of more than one piece has no empty one.
    if (!h->last && payload.size() != PIECE_PAYLOAD_BYTES)
        return fail(
            fmt::format("{} carries {} bytes, not the last piece", where(), payload.size()));
    if (h->last && index > 0 && payload.empty())
        return fail(fmt::format("{} is last and empty", where()));
    if (newest_done_ && !newer(number, *newest_done_)) return std::optional<PieceFrame>();  // late

    auto [it, fresh] = open_.try_emplace(number);
    Partial& f = it->second;
    if (fresh) f.keyframe = h->keyframe;
    if (f.keyframe != h->keyframe) return fail(where() + " disagrees on the keyframe flag");
    if (f.pieces.count(index)) return fail(where() + " came twice");
    if (h->last) {
        if (f.last_index) return fail(where() + " is a second last piece");
        if (!f.pieces.empty() && f.pieces.rbegin()->first > index)
            return fail(where() + " is last, but a later piece came");
        f.last_index = index;
    } else if (f.last_index && index > *f.last_index) {
        return fail(where() + " comes after the last piece");
    }
    f.pieces.emplace(index, std::vector<uint8_t>(payload.begin(), payload.end()));

    if (!f.last_index || f.pieces.size() != size_t(*f.last_index) + 1) {
        if (open_.size() > OPEN_FRAMES) {
            // Give up the oldest open frame.
            auto oldest = open_.begin();
            for (auto o = open_.begin(); o != open_.end(); ++o)
                if (newer(oldest->first, o->first)) oldest = o;
            open_.erase(oldest);
            ++incomplete_;
        }
        return std::optional<PieceFrame>();
    }
    PieceFrame done{number, f.keyframe, {}};
    for (auto& [i, bytes] : f.pieces) done.data.insert(done.data.end(), bytes.begin(), bytes.end());
    std::erase_if(open_, [&](const auto& o) {
        bool older = newer(number, o.first);
        if (older) ++incomplete_;  // decoding it now would go backwards
        return older || o.first == number;
    });
    newest_done_ = number;
    const bool holds_key = has_nal(done.data, NAL_IDR) || has_nal(done.data, NAL_SPS);
    if (done.keyframe != holds_key)
        return fail(fmt::format("frame {} is flagged {} but {} an IDR slice or SPS", number,
                                done.keyframe ? "a keyframe" : "a delta frame",
                                holds_key ? "holds" : "holds no"));
    return std::optional<PieceFrame>(std::move(done));
}

}  // namespace zr::testing
