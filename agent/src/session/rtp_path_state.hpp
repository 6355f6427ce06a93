#pragma once
// Which way a session's video goes, shared by its video tasks. Always changed atomically.
#include <atomic>
#include <cstdint>

namespace zr {

enum class RtpPath : uint8_t {
    awaiting_answer = 0,  // before the viewer's answer
    rtp_trial = 1,        // answer accepted RTP video; `since_ms` is the trial's start
    rtp = 2,              // RTP video selected
    data_channel = 3,     // video over the "video" data channel
};

struct RtpPathState {
    std::atomic<uint64_t> since_ms{0};
    std::atomic<uint8_t> state{static_cast<uint8_t>(RtpPath::awaiting_answer)};

    RtpPath get() const { return static_cast<RtpPath>(state.load(std::memory_order_acquire)); }
    void set(RtpPath p) { state.store(static_cast<uint8_t>(p), std::memory_order_release); }
    // Moves only from `from`; false when another task moved it first.
    bool move(RtpPath from, RtpPath to) {
        auto f = static_cast<uint8_t>(from);
        return state.compare_exchange_strong(f, static_cast<uint8_t>(to), std::memory_order_acq_rel);
    }
};

}  // namespace zr
