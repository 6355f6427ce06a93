#pragma once
// What video's per-session tasks need of a session: which way its video goes, and the
// channels they write to. The session fills these in; video never sees the session.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zr {

// A session as the log lines name it: its first eight code points (never a cut character), or
// the whole id. Never a key: sessions may share a prefix.
inline std::string short_session_id(const std::string& session_id) {
    size_t i = 0, count = 0;
    while (i < session_id.size() && count < 8) {
        auto c = static_cast<unsigned char>(session_id[i]);
        i += c < 0x80             ? 1
             : (c & 0xE0) == 0xC0 ? 2
             : (c & 0xF0) == 0xE0 ? 3
             : (c & 0xF8) == 0xF0 ? 4
                                  : 1;
        ++count;
    }
    return session_id.substr(0, std::min(i, session_id.size()));
}

// Which way a session's video goes, shared by its video tasks. Always changed atomically.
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
        return state.compare_exchange_strong(f, static_cast<uint8_t>(to),
                                             std::memory_order_acq_rel);
    }
};

enum class ChannelReady { connecting, open, closing, closed };

// What the tasks need of a text channel; sends fail at once unless the channel is open.
struct TextChannel {
    std::function<ChannelReady()> ready_state;
    std::function<Result<void>(std::string_view)> send_text;
};

// What the video forwarder needs of the "video" data channel.
struct VideoChannelIo {
    std::function<ChannelReady()> ready_state;
    std::function<uint64_t()> buffered_amount;
    std::function<Result<void>(std::span<const uint8_t>)> send_binary;
};

}  // namespace zr
