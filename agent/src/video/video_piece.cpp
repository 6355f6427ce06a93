#include "video/video_piece.hpp"

#include <algorithm>

namespace zr {

namespace {
constexpr uint8_t FLAG_ALWAYS = 0x80;
constexpr uint8_t FLAG_LAST = 0x02;
constexpr uint8_t FLAG_KEY = 0x01;
// One piece on the wire with its header.
constexpr uint64_t PIECE_WIRE_BYTES = VIDEO_PIECE_PAYLOAD + VIDEO_PIECE_HEADER_BYTES;
// Largest credit-widened window: a little under the shedding threshold.
constexpr uint64_t WINDOW_CAP = SHED_QUEUE_BYTES - 1;
// Drain time below which the queue counts as drained for a recovery request.
constexpr uint64_t DRAINED_EXCESS_MS = 60;
// Queue fill below which it counts as drained when the link rate is unknown.
constexpr uint64_t DRAINED_BYTES = 32'768;

uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
}  // namespace

std::array<uint8_t, VIDEO_PIECE_HEADER_BYTES> VideoPieceHeader::bytes() const {
    uint8_t flags = FLAG_ALWAYS | (last ? FLAG_LAST : 0) | (keyframe ? FLAG_KEY : 0);
    return {flags, static_cast<uint8_t>(frame_number >> 8), static_cast<uint8_t>(frame_number),
            static_cast<uint8_t>(piece_index >> 8), static_cast<uint8_t>(piece_index)};
}

Result<VideoPieceHeader> parse_video_piece_header(std::span<const uint8_t> m) {
    if (m.size() < VIDEO_PIECE_HEADER_BYTES) return fail("video piece shorter than its header");
    if ((m[0] & FLAG_ALWAYS) == 0 || (m[0] & 0x7c) != 0) return fail("video piece flags invalid");
    if (m.size() > VIDEO_PIECE_HEADER_BYTES + VIDEO_PIECE_PAYLOAD)
        return fail("video piece payload too long");
    VideoPieceHeader h;
    h.last = m[0] & FLAG_LAST;
    h.keyframe = m[0] & FLAG_KEY;
    h.frame_number = static_cast<uint16_t>((m[1] << 8) | m[2]);
    h.piece_index = static_cast<uint16_t>((m[3] << 8) | m[4]);
    return h;
}

size_t video_piece_count(size_t n) {
    return std::max<size_t>(1, (n + VIDEO_PIECE_PAYLOAD - 1) / VIDEO_PIECE_PAYLOAD);
}

std::vector<uint8_t> build_video_piece(std::span<const uint8_t> frame, uint16_t frame_number,
                                       size_t index, bool keyframe) {
    const size_t count = video_piece_count(frame.size());
    const size_t from = std::min(frame.size(), index * VIDEO_PIECE_PAYLOAD);
    const size_t to = std::min(frame.size(), from + VIDEO_PIECE_PAYLOAD);
    VideoPieceHeader h{index + 1 == count, keyframe, frame_number, static_cast<uint16_t>(index)};
    auto hb = h.bytes();
    std::vector<uint8_t> msg(hb.size() + (to - from));
    std::copy(hb.begin(), hb.end(), msg.begin());
    std::copy(frame.begin() + from, frame.begin() + to, msg.begin() + hb.size());
    return msg;
}

uint64_t drain_excess_ms(uint64_t buffered, uint32_t carry_bps, uint32_t base_delay_ms) {
    if (carry_bps == 0) return 0;
    uint64_t drain = std::min<uint64_t>(sat_mul(buffered, 8'000) / carry_bps, UINT32_MAX);
    return drain > base_delay_ms ? drain - base_delay_ms : 0;
}

bool should_shed(bool keyframe, bool synced, uint64_t buffered, uint32_t carry_bps,
                 uint32_t base_delay_ms) {
    if (keyframe) return synced && buffered >= SHED_QUEUE_BYTES;
    if (buffered >= SHED_QUEUE_BYTES) return true;
    return carry_bps != 0 && drain_excess_ms(buffered, carry_bps, base_delay_ms) > SHED_EXCESS_MS;
}

void ShedTracker::on_shed(bool keyframe) {
    if (keyframe) return;
    shed_pending = true;
    ++shed_run;
    max_shed_run = std::max(max_shed_run, shed_run);
}

bool ShedTracker::on_admitted(bool keyframe, uint64_t now_ms, uint64_t buffered, uint32_t carry_bps,
                              uint32_t base_delay_ms) {
    shed_run = 0;
    bool drained = carry_bps != 0
                       ? drain_excess_ms(buffered, carry_bps, base_delay_ms) < DRAINED_EXCESS_MS
                       : buffered < DRAINED_BYTES;
    bool due = now_ms - last_gap_request_ms >= RECOVERY_INTERVAL_MS;
    if (!(due && max_shed_run >= RECOVERY_SHED_RUN && drained && shed_pending && !keyframe))
        return false;
    last_gap_request_ms = now_ms;
    shed_pending = false;
    max_shed_run = 0;
    return true;
}

static uint64_t window_60ms(uint32_t e) {
    // About 60 ms of the link, never below one piece.
    return std::max<uint64_t>(uint64_t{e / 8} * 60 / 1000, VIDEO_PIECE_PAYLOAD);
}

uint64_t piece_window(uint32_t carry_bps, uint64_t credit) {
    uint64_t base = carry_bps != 0 ? window_60ms(carry_bps) : SHED_QUEUE_BYTES;
    return base + credit;
}

uint64_t in_flight_allowance(uint32_t carry_bps, uint32_t base_delay_ms) {
    return uint64_t{carry_bps / 8} * base_delay_ms / 1000;
}

uint64_t next_credit(uint64_t c, uint32_t e, bool unchanged, bool fits, bool last_piece) {
    if (e == 0 || (!unchanged && !fits)) return 0;
    uint64_t w60 = window_60ms(e);
    uint64_t w400 = std::min<uint64_t>(uint64_t{e / 8} * 400 / 1000, WINDOW_CAP);
    uint64_t used = w60 + PIECE_WIRE_BYTES;
    uint64_t room = w400 > used ? w400 - used : 0;
    uint64_t cap = room;
    // Slow links: keep window plus credit within about 200 ms of the link.
    if (e / (40 * PIECE_WIRE_BYTES) < (w60 + room) / PIECE_WIRE_BYTES) {
        uint64_t link_200ms = e / 40;
        cap = std::min(room, link_200ms > w60 ? link_200ms - w60 : 0);
    }
    uint64_t add = (unchanged && !last_piece) ? VIDEO_PIECE_PAYLOAD : 0;
    return std::min(c + add, cap);
}

uint32_t probe_rate_bps(uint64_t target, uint64_t base, uint64_t elapsed_us) {
    if (target <= base || elapsed_us == 0) return 0;
    uint64_t r = sat_mul(sat_mul(target - base, 8), 1'000'000) / elapsed_us;
    return static_cast<uint32_t>(std::min<uint64_t>(r, UINT32_MAX));
}

}  // namespace zr
