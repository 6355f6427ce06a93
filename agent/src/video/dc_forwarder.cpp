#include "video/dc_forwarder.hpp"

// g++ 12 misreads the sized delete of coroutine frames behind awaitable operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "util/clock.hpp"
#include "util/logging.hpp"
#include "video/rtp_packetizer.hpp"
#include "video/video_piece.hpp"

namespace zr {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {
constexpr const char* LOG = "zr_agent::video";
// Step of the wait for room in the send queue; 17 steps bound a piece's wait to ~255 ms.
constexpr auto ROOM_WAIT_STEP = 15ms;
constexpr uint64_t ROOM_WAIT_LIMIT_MS = 250;
// Keyframes are timed for the delivery probe only on links of at least 40 pieces a second.
constexpr uint32_t PROBE_MIN_BPS = 640'200;
// Frames between two progress lines.
constexpr uint64_t PROGRESS_EVERY = 150;

uint64_t sat_sub(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}
}  // namespace

void fire(ChannelClosedSignal& s) {
    s.publish(true);
}

namespace {
// Ends at the next fire; one that came before this wait began is not seen.
asio::awaitable<void> next_fire(ChannelClosedSignal& s) {
    auto rx = s.subscribe();
    co_await rx.recv();
}
}  // namespace

namespace {

// What the forwarder carries from one frame to the next.
struct SendState {
    explicit SendState(uint64_t now_ms) : shed(now_ms) {}
    ShedTracker shed;
    uint16_t frame_number = 0;
    uint64_t frames_sent = 0;
    uint64_t credit = 0;
    bool synced = false;            // a keyframe went out since the stream last broke
    bool keyframe_started = false;  // the first keyframe went out
    bool registered = false;        // counted in the viewers and senders
};

// One frame as it comes up for sending.
struct FrameTurn {
    const EncodedFrame& frame;
    // Only frames that found the channel open count in the window figures: the rate control
    // judges the link, not the wait for the channel.
    bool counted;
    uint32_t carry_bps;
    uint32_t base_delay_ms;
};

enum class FrameSend { sent, failed, aborted };

void note_reading(DeliveryCounters& d, uint64_t buffered) {
    atomic_raise(d.window_queue_peak, buffered);
    atomic_lower(d.window_queue_floor, buffered);
    d.queue_bytes.store(buffered);
}

// A probe keyframe counts once the link acked it whole: the time it took is a rate the link
// was seen to carry.
void check_probe(DeliveryCounters& d, uint64_t buffered) {
    uint64_t start = d.probe_start_us.load(), target = d.probe_target_bytes.load();
    if (start == 0 || target == 0) return;
    if (sat_sub(d.bytes_sent.total.load(), buffered) < target) return;
    uint64_t now = process_clock_us();
    uint32_t rate = probe_rate_bps(target, d.probe_base_bytes.load(), sat_sub(now, start));
    atomic_raise(d.window_peak_bps, rate);
    d.probe_start_us.store(0);
}

// Starts timing a keyframe unless one is being timed; its target is set once it is queued.
void start_probe(DeliveryCounters& d, uint64_t buffered) {
    uint64_t zero = 0;
    if (d.probe_start_us.load() == 0) {
        d.probe_base_bytes.store(sat_sub(d.bytes_sent.total.load(), buffered));
        d.probe_target_bytes.store(0);
        d.probe_start_us.compare_exchange_strong(zero, std::max<uint64_t>(process_clock_us(), 1));
    }
}

// False when the frame is not sent: shed for a queue that cannot take it, or a delta frame
// before a keyframe has put the viewer back in step.
bool admit_frame(VideoPipeline& pipeline, const std::string& sid, const FrameTurn& f,
                 uint64_t buffered, SendState& st) {
    DeliveryCounters& d = pipeline.control->delivery();
    const EncodedFrame& frame = f.frame;
    if (should_shed(frame.keyframe, st.synced, buffered, f.carry_bps, f.base_delay_ms)) {
        st.shed.on_shed(frame.keyframe);
        if (f.counted) {
            d.frames_shed.add(1);
            d.bytes_shed.fetch_add(frame.data->size());
        }
        return false;
    }
    if (st.shed.on_admitted(frame.keyframe, process_clock_ms(), buffered, f.carry_bps,
                            f.base_delay_ms))
        request_keyframe(pipeline);
    if (st.synced) return true;
    if (frame.keyframe) {
        st.synced = true;
        if (!st.keyframe_started) {
            st.keyframe_started = true;
            ZR_INFO(LOG, "session {}: first keyframe", sid);
        }
        return true;
    }
    if (st.keyframe_started)
        request_keyframe(pipeline);
    else
        request_join_keyframe(pipeline);
    if (f.counted) d.frames_nokey.add(1);
    return false;
}

// Sends one frame in order, each part waiting (a bounded while) for room in the send window.
asio::awaitable<FrameSend> send_frame(VideoChannelIo& ch, PipelineControl& ctl,
                                      ChannelClosedSignal& closed, asio::steady_timer& sleeper,
                                      const FrameTurn& f, SendState& st) {
    DeliveryCounters& d = ctl.delivery();
    const EncodedFrame& frame = f.frame;
    const auto& data = *frame.data;
    const uint32_t e = f.carry_bps;
    const size_t n = video_piece_count(data.size());
    for (size_t i = 0; i < n; ++i) {
        const bool last_piece = i + 1 == n;
        auto msg = build_video_piece(data, st.frame_number, i, frame.keyframe);
        const uint64_t window = piece_window(e, st.credit);
        const uint64_t allowed =
            in_flight_allowance(ctl.rate().carry_bps.load(), ctl.rate().base_delay_ms.load());
        bool fits = false, unchanged = false;
        std::optional<uint64_t> previous;
        if (f.counted && e >= PROBE_MIN_BPS && i == 0 && frame.keyframe)
            start_probe(d, ch.buffered_amount());
        for (uint64_t waited = 0; e != 0 && waited < ROOM_WAIT_LIMIT_MS;
             waited += ROOM_WAIT_STEP.count()) {
            uint64_t bx = ch.buffered_amount();
            if (f.counted) {
                note_reading(d, bx);
                check_probe(d, bx);
            }
            if (previous && *previous == bx) unchanged = true;
            previous = bx;
            if (sat_sub(bx, allowed) <= window) {
                fits = true;
                break;
            }
            sleeper.expires_after(ROOM_WAIT_STEP);
            auto w = co_await (sleeper.async_wait(asio::use_awaitable) || next_fire(closed));
            if (w.index() == 1) co_return FrameSend::aborted;
        }
        st.credit = next_credit(st.credit, e, unchanged, fits, last_piece);
        if (!ch.send_binary(msg)) co_return FrameSend::failed;
        if (f.counted) {
            d.bytes_sent.add(msg.size());
            if (frame.keyframe && last_piece && d.probe_start_us.load() != 0 &&
                d.probe_target_bytes.load() == 0)
                d.probe_target_bytes.store(d.bytes_sent.total.load());
        }
    }
    co_return FrameSend::sent;
}

void decrement(std::atomic<uint64_t>& a) {
    uint64_t v = a.load();
    while (v > 0 && !a.compare_exchange_weak(v, v - 1)) {
    }
}

bool closing(ChannelReady st) {
    return st == ChannelReady::closing || st == ChannelReady::closed;
}

}  // namespace

asio::awaitable<void> sctp_video_forwarder(std::string session_id, FrameReceiver frames,
                                           std::shared_ptr<ChannelClosedSignal> closed,
                                           std::shared_ptr<RtpPathState> path, VideoChannelIo ch,
                                           std::shared_ptr<VideoPipeline> pipeline) {
    const std::string sid = short_session_id(session_id);
    // A local, so it is released before the pipeline when the task is torn down mid-wait.
    FrameReceiver rx = std::move(frames);
    PipelineControl& ctl = *pipeline->control;
    DeliveryCounters& d = ctl.delivery();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer sleeper(ex);

    SendState st(process_clock_ms());
    const char* reason = nullptr;
    ZR_INFO(LOG, "session {}: video forwarder started", sid);

    while (!reason) {
        auto item = co_await (rx.recv() || next_fire(*closed));
        if (item.index() == 1) {
            reason = "channel closed";
            break;
        }
        auto& got = std::get<0>(item);
        if (got.status == RecvStatus::closed) {
            reason = "broadcast closed";
            break;
        }
        if (got.status == RecvStatus::lagged) {
            ZR_DEBUG(LOG, "session {}: lagged {} frames", sid, got.skipped);
            st.synced = false;
            continue;
        }
        EncodedFramePtr frame = *got.value;
        RtpPath p = path->get();
        if (p == RtpPath::rtp) {
            reason = "RTP selected";
            break;
        }
        if (p != RtpPath::data_channel) {
            // A close missed between two waits must not leave the task holding the pipeline
            // while the answer never comes.
            if (closing(ch.ready_state())) {
                reason = "channel closed";
                break;
            }
            continue;
        }

        const bool open_at_start = ch.ready_state() == ChannelReady::open;
        if (open_at_start) {
            if (!st.registered) {
                st.registered = true;
                d.sctp_viewers.fetch_add(1);
                d.sctp_senders.fetch_add(1);
            }
            d.frames_offered.add(1);
        }
        const ChannelReady ready = ch.ready_state();
        if (closing(ready)) {
            reason = "channel closed";
            break;
        }
        if (ready != ChannelReady::open) continue;

        const uint64_t buffered = ch.buffered_amount();
        note_reading(d, buffered);
        const FrameTurn turn{*frame, open_at_start, ctl.rate().carry_bps.load(),
                             ctl.rate().base_delay_ms.load()};
        if (!admit_frame(*pipeline, sid, turn, buffered, st)) continue;

        ++st.frame_number;
        const FrameSend sent = co_await send_frame(ch, ctl, *closed, sleeper, turn, st);
        if (sent == FrameSend::aborted) {
            reason = "channel closed while sending";
            break;
        }
        if (sent == FrameSend::sent) {
            if (open_at_start) d.frames_sent.add(1);
            if (++st.frames_sent % PROGRESS_EVERY == 0)
                ZR_DEBUG(LOG, "session {}: {} frames sent", sid, st.frames_sent);
        } else {
            if (closing(ch.ready_state())) {
                reason = "channel closed";
                break;
            }
            if (st.frames_sent == 0) ZR_WARN(LOG, "session {}: send failing (chunked)", sid);
            st.synced = false;
        }
    }
    ZR_INFO(LOG, "session {}: video forwarder ended ({}) after {} frames", sid, reason,
            st.frames_sent);
    if (st.registered) {
        decrement(d.sctp_viewers);
        decrement(d.sctp_senders);
    }
}

asio::awaitable<void> video_channel_watchdog(std::string session_id,
                                             std::shared_ptr<std::atomic<bool>> video_open,
                                             std::shared_ptr<RtpPathState> path,
                                             std::function<void()> close_peer,
                                             std::chrono::milliseconds after) {
    asio::steady_timer t(co_await asio::this_coro::executor, after);
    co_await t.async_wait(asio::use_awaitable);
    if (video_open->load() || path->get() == RtpPath::rtp) co_return;
    ZR_WARN(LOG, "session {}: video channel never opened — closing the session",
            short_session_id(session_id));
    close_peer();
}

}  // namespace zr
