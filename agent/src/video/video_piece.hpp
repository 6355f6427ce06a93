#pragma once
// Video over the "video" data channel: the piece header and the pacing and shedding sums of
// the data-channel forwarder, kept free of I/O so they can be checked alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace zr {

inline constexpr size_t VIDEO_PIECE_PAYLOAD =
    16'000;  // keeps a piece well under the 64 KiB message cap
inline constexpr size_t VIDEO_PIECE_HEADER_BYTES = 5;
// A queue this full sheds every delta frame (and keyframes once synced).
inline constexpr uint64_t SHED_QUEUE_BYTES = 131'072;
// Drain time beyond the base delay at which delta frames are shed.
inline constexpr uint64_t SHED_EXCESS_MS = 400;
// Shed frames in a row before a recovery keyframe is worth asking for.
inline constexpr uint32_t RECOVERY_SHED_RUN = 12;
// Least time between two recovery keyframe requests.
inline constexpr uint64_t RECOVERY_INTERVAL_MS = 4'000;

struct VideoPieceHeader {
    bool last = false;
    bool keyframe = false;
    uint16_t frame_number = 0;
    uint16_t piece_index = 0;

    std::array<uint8_t, VIDEO_PIECE_HEADER_BYTES> bytes() const;
    bool operator==(const VideoPieceHeader&) const = default;
};

// Reads the header of a received piece; the payload follows it.
Result<VideoPieceHeader> parse_video_piece_header(std::span<const uint8_t> message);

// max(1, ceil(n / 16,000)).
size_t video_piece_count(size_t frame_bytes);

// Piece `index` of a frame: header and its slice of the data.
std::vector<uint8_t> build_video_piece(std::span<const uint8_t> frame, uint16_t frame_number,
                                       size_t index, bool keyframe);

// Milliseconds beyond `base_delay_ms` needed to drain `buffered` at `carry_bps` (0 when unknown).
uint64_t drain_excess_ms(uint64_t buffered, uint32_t carry_bps, uint32_t base_delay_ms);

// Whether a frame is shed before it is queued.
bool should_shed(bool keyframe, bool synced, uint64_t buffered, uint32_t carry_bps,
                 uint32_t base_delay_ms);

// Runs of shed frames and the recovery keyframe they earn.
struct ShedTracker {
    bool shed_pending = false;
    uint32_t shed_run = 0;
    uint32_t max_shed_run = 0;
    uint64_t last_gap_request_ms = 0;

    // Starts with the last request 4 s in the past so the first one is not held back.
    explicit ShedTracker(uint64_t now_ms) : last_gap_request_ms(now_ms - RECOVERY_INTERVAL_MS) {}
    void on_shed(bool keyframe);
    // An admitted frame: true when a recovery keyframe is to be requested now.
    bool on_admitted(bool keyframe, uint64_t now_ms, uint64_t buffered, uint32_t carry_bps,
                     uint32_t base_delay_ms);
};

// Send window of one piece: about 60 ms of the link (at least one piece), 128 KiB without a rate.
uint64_t piece_window(uint32_t carry_bps, uint64_t credit);
// Bytes the link may hold in flight: `base_delay_ms` of the link rate.
uint64_t in_flight_allowance(uint32_t carry_bps, uint32_t base_delay_ms);
// Credit carried to the next piece after a wait.
uint64_t next_credit(uint64_t credit, uint32_t carry_bps, bool unchanged, bool fits,
                     bool last_piece);
// Delivery rate of a keyframe probe in bits per second.
uint32_t probe_rate_bps(uint64_t target_bytes, uint64_t base_bytes, uint64_t elapsed_us);

}  // namespace zr
