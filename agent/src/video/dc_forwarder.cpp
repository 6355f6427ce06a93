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

asio::awaitable<void> sctp_video_forwarder(std::string session_id, FrameReceiver frames,
                                           std::shared_ptr<ChannelClosedSignal> closed,
                                           std::shared_ptr<RtpPathState> path, VideoChannelIo ch,
                                           std::shared_ptr<VideoPipeline> pipeline) {
    const std::string sid = short_session_id(session_id);
    // A local, so it is released before the pipeline when the task is torn down mid-wait.
    FrameReceiver rx = std::move(frames);
    PipelineControl& ctl = *pipeline->control;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer sleeper(ex);

    uint16_t frame_number = 0;
    uint64_t frames_sent = 0, credit = 0;
    bool synced = false, keyframe_started = false, registered = false;
    ShedTracker shed(process_clock_ms());
    const char* reason = nullptr;
    ZR_INFO(LOG, "session {}: video forwarder started", sid);

    auto note_reading = [&](uint64_t x) {
        atomic_raise(ctl.delivery().window_queue_peak, x);
        atomic_lower(ctl.delivery().window_queue_floor, x);
        ctl.delivery().queue_bytes.store(x);
    };
    auto check_probe = [&](uint64_t x) {
        uint64_t start = ctl.delivery().probe_start_us.load(),
                 target = ctl.delivery().probe_target_bytes.load();
        if (start == 0 || target == 0) return;
        if (sat_sub(ctl.delivery().bytes_sent.total.load(), x) < target) return;
        uint64_t now = process_clock_us();
        uint32_t rate =
            probe_rate_bps(target, ctl.delivery().probe_base_bytes.load(), sat_sub(now, start));
        atomic_raise(ctl.delivery().window_peak_bps, rate);
        ctl.delivery().probe_start_us.store(0);
    };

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
            synced = false;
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
            auto st = ch.ready_state();
            if (st == ChannelReady::closing || st == ChannelReady::closed) {
                reason = "channel closed";
                break;
            }
            continue;
        }

        const bool open_at_start = ch.ready_state() == ChannelReady::open;
        if (open_at_start) {
            if (!registered) {
                registered = true;
                ctl.delivery().sctp_viewers.fetch_add(1);
                ctl.delivery().sctp_senders.fetch_add(1);
            }
            ctl.delivery().frames_offered.add(1);
        }
        auto st = ch.ready_state();
        if (st == ChannelReady::closing || st == ChannelReady::closed) {
            reason = "channel closed";
            break;
        }
        if (st != ChannelReady::open) continue;

        uint64_t x = ch.buffered_amount();
        note_reading(x);
        const uint32_t e = ctl.rate().carry_bps.load();
        const uint32_t d = ctl.rate().base_delay_ms.load();
        const auto& data = *frame->data;
        if (should_shed(frame->keyframe, synced, x, e, d)) {
            shed.on_shed(frame->keyframe);
            if (open_at_start) {
                ctl.delivery().frames_shed.add(1);
                ctl.delivery().bytes_shed.fetch_add(data.size());
            }
            continue;
        }
        if (shed.on_admitted(frame->keyframe, process_clock_ms(), x, e, d))
            request_keyframe(*pipeline);
        if (!synced) {
            if (frame->keyframe) {
                synced = true;
                if (!keyframe_started) {
                    keyframe_started = true;
                    ZR_INFO(LOG, "session {}: first keyframe", sid);
                }
            } else {
                if (keyframe_started)
                    request_keyframe(*pipeline);
                else
                    request_join_keyframe(*pipeline);
                if (open_at_start) ctl.delivery().frames_nokey.add(1);
                continue;
            }
        }

        ++frame_number;
        bool frame_ok = true, aborted = false;
        const size_t n = video_piece_count(data.size());
        for (size_t i = 0; i < n && frame_ok && !aborted; ++i) {
            const bool last_piece = i + 1 == n;
            auto msg = build_video_piece(data, frame_number, i, frame->keyframe);
            const uint64_t window = piece_window(e, credit);
            const uint64_t allowed =
                in_flight_allowance(ctl.rate().carry_bps.load(), ctl.rate().base_delay_ms.load());
            bool fits = false, unchanged = false;
            std::optional<uint64_t> previous;
            if (open_at_start && e >= PROBE_MIN_BPS && i == 0 && frame->keyframe) {
                uint64_t bx = ch.buffered_amount();
                uint64_t zero = 0;
                if (ctl.delivery().probe_start_us.load() == 0) {
                    ctl.delivery().probe_base_bytes.store(
                        sat_sub(ctl.delivery().bytes_sent.total.load(), bx));
                    ctl.delivery().probe_target_bytes.store(0);
                    ctl.delivery().probe_start_us.compare_exchange_strong(
                        zero, std::max<uint64_t>(process_clock_us(), 1));
                }
            }
            for (uint64_t waited = 0; e != 0 && waited < ROOM_WAIT_LIMIT_MS; waited += 15) {
                uint64_t bx = ch.buffered_amount();
                if (open_at_start) {
                    note_reading(bx);
                    check_probe(bx);
                }
                if (previous && *previous == bx) unchanged = true;
                previous = bx;
                if (sat_sub(bx, allowed) <= window) {
                    fits = true;
                    break;
                }
                sleeper.expires_after(ROOM_WAIT_STEP);
                auto w = co_await (sleeper.async_wait(asio::use_awaitable) || next_fire(*closed));
                if (w.index() == 1) {
                    aborted = true;
                    break;
                }
            }
            if (aborted) break;
            credit = next_credit(credit, e, unchanged, fits, last_piece);
            auto sent = ch.send_binary(msg);
            if (!sent) {
                frame_ok = false;
                break;
            }
            if (open_at_start) {
                ctl.delivery().bytes_sent.add(msg.size());
                if (frame->keyframe && last_piece && ctl.delivery().probe_start_us.load() != 0 &&
                    ctl.delivery().probe_target_bytes.load() == 0)
                    ctl.delivery().probe_target_bytes.store(ctl.delivery().bytes_sent.total.load());
            }
        }
        if (aborted) {
            reason = "channel closed while sending";
            break;
        }
        if (frame_ok) {
            if (open_at_start) ctl.delivery().frames_sent.add(1);
            if (++frames_sent % PROGRESS_EVERY == 0)
                ZR_DEBUG(LOG, "session {}: {} frames sent", sid, frames_sent);
        } else {
            auto now_state = ch.ready_state();
            if (now_state == ChannelReady::closing || now_state == ChannelReady::closed) {
                reason = "channel closed";
                break;
            }
            if (frames_sent == 0) ZR_WARN(LOG, "session {}: send failing (chunked)", sid);
            synced = false;
        }
    }
    ZR_INFO(LOG, "session {}: video forwarder ended ({}) after {} frames", sid, reason,
            frames_sent);
    if (registered) {
        auto dec = [](std::atomic<uint64_t>& a) {
            uint64_t v = a.load();
            while (v > 0 && !a.compare_exchange_weak(v, v - 1)) {
            }
        };
        dec(ctl.delivery().sctp_viewers);
        dec(ctl.delivery().sctp_senders);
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
