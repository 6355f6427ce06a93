#include "video/rtp_forwarder.hpp"

// g++ 12 misreads the sized delete of coroutine frames behind awaitable operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <variant>

#include "util/clock.hpp"
#include "util/logging.hpp"
#include "video/rtp_packetizer.hpp"

namespace zr {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* LOG = "zr_agent::video";

bool moving(RtpPath s) {
    return s == RtpPath::rtp_trial || s == RtpPath::rtp;
}

// awaiting-answer or probing-rtp -> data channel; true when this call made the move.
bool select_data_channel(RtpPathState& p) {
    return p.move(RtpPath::rtp_trial, RtpPath::data_channel) ||
           p.move(RtpPath::awaiting_answer, RtpPath::data_channel);
}
}  // namespace

namespace {

// The session's side of the RTP path, as one forwarder task sees it.
struct RtpLink {
    const std::string& sid;
    VideoPipeline& pipeline;
    RtpTrackIo& io;
    RtpPathState& path;
    std::atomic<bool>& up;
    const RtpForwarderTimes& times;
    const std::chrono::steady_clock::time_point started_at;
};

// What the forwarder carries from one frame to the next.
struct RtpSendState {
    explicit RtpSendState(uint64_t origin)
        : origin_us(origin), ts_base(rtp_ts_base(origin)), seq(static_cast<uint16_t>(origin)) {}
    H264Payloader payloader;
    const uint64_t origin_us;
    const uint32_t ts_base;
    uint16_t seq;
    uint64_t frames_sent = 0;
    bool connected_now = false, ever_connected = false, synced = false;
    // Once a keyframe went out the viewer has a picture, and later asks go through the
    // rate-limited request instead of the join ask.
    bool use_keyframe_request = false;
    bool write_failure_logged = false;
};

void ask_for_keyframe(const RtpLink& l, const RtpSendState& st) {
    if (st.use_keyframe_request)
        request_keyframe(l.pipeline);
    else
        request_join_keyframe(l.pipeline);
}

enum class Turn { send, skip, end };

// Whether this turn may send: the peer and the path must be up, and a track that stays unbound
// gives the video to the data channel. Sets `reason` when the task is to end.
Turn check_path(const RtpLink& l, RtpSendState& st, const char*& reason) {
    PeerView peer = l.io.peer();
    if (peer == PeerView::gone) {
        reason = "peer dropped";
        return Turn::end;
    }
    if (peer == PeerView::closed) {
        reason = "peer closed";
        return Turn::end;
    }
    if (l.path.get() == RtpPath::data_channel) {
        reason = "SCTP selected";
        return Turn::end;
    }

    if (!(l.up.load() && peer == PeerView::connected)) {
        st.connected_now = false;
        st.synced = false;
        if (l.path.get() == RtpPath::rtp_trial) l.path.since_ms.store(0);
        if (!st.ever_connected &&
            std::chrono::steady_clock::now() - l.started_at >= l.times.connect) {
            ZR_WARN(LOG, "session {}: RTP path never connected — closing the session", l.sid);
            l.io.close_peer();
            reason = "connect timeout";
        }
        return Turn::skip;
    }
    if (l.path.get() == RtpPath::awaiting_answer) return Turn::skip;
    if (l.path.get() == RtpPath::rtp_trial) {
        uint64_t since = l.path.since_ms.load();
        uint64_t now = process_clock_ms();
        if (since != 0 && now > since && now - since >= l.times.unbound_ms) {
            if (select_data_channel(l.path) || l.path.get() != RtpPath::rtp) {
                ZR_WARN(LOG, "session {}: RTP track stayed unbound for {} ms; selecting SCTP video",
                        l.sid, l.times.unbound_ms);
                request_join_keyframe(l.pipeline);
                reason = "RTP binding timeout";
                return Turn::end;
            }
        }
    }
    if (!st.connected_now) {
        st.connected_now = st.ever_connected = true;
        st.synced = false;
    }
    return Turn::send;
}

// A receiver that fell behind jumps to the newest frame: late frames are worth less than a
// fresh picture. Null when that frame is a delta, which cannot be shown without a keyframe.
EncodedFramePtr newest_frame(const RtpLink& l, FrameReceiver& rx, EncodedFramePtr frame,
                             uint32_t fps, RtpSendState& st) {
    if (rx.queued() <= backlog_tolerance(fps)) return frame;
    st.synced = false;
    size_t collected = 1;
    while (auto more = rx.try_recv()) {
        if (more->status != RecvStatus::value) break;
        frame = *more->value;
        ++collected;
    }
    if (frame->keyframe) return frame;
    ask_for_keyframe(l, st);
    ZR_DEBUG(LOG, "session {}: dropped {} queued RTP frames; waiting for a fresh keyframe", l.sid,
             collected);
    return nullptr;
}

// Writes a frame's packets paced at `rate`, while the path stays up. Returns the bytes the
// track accepted, or nothing when the frame did not go out whole.
asio::awaitable<std::optional<uint64_t>> write_packets(const RtpLink& l, RtpSendState& st,
                                                       asio::steady_timer& pace,
                                                       const std::vector<Payload>& payloads,
                                                       uint32_t ts, uint64_t rate) {
    const auto pace_start = std::chrono::steady_clock::now();
    uint64_t accepted = 0, wire_sent = 0;
    const size_t n = payloads.size();
    for (size_t i = 0; i < n; ++i) {
        if (!l.up.load() || !moving(l.path.get())) co_return std::nullopt;
        const bool last = i + 1 == n;
        auto pkt = build_rtp_packet({last, RTP_PAYLOAD_TYPE, st.seq, ts, l.io.ssrc}, payloads[i]);
        auto wrote = l.io.write(pkt);
        if (!wrote) {
            if (!st.write_failure_logged) {
                st.write_failure_logged = true;
                ZR_WARN(LOG, "session {}: RTP write failed: {}", l.sid, wrote.error().text());
            }
            if (l.path.get() == RtpPath::rtp_trial && select_data_channel(l.path)) {
                ZR_WARN(LOG, "session {}: RTP binding write failed; selecting SCTP video", l.sid);
                request_join_keyframe(l.pipeline);
            }
            co_return std::nullopt;
        }
        if (*wrote == 0) {
            // Not bound yet: the unbound time counts from the first write that went nowhere.
            if (l.path.get() == RtpPath::rtp_trial) {
                uint64_t zero = 0;
                l.path.since_ms.compare_exchange_strong(zero,
                                                        std::max<uint64_t>(process_clock_ms(), 1));
            }
            co_return std::nullopt;
        }
        ++st.seq;
        accepted += *wrote;
        wire_sent += payloads[i].size() + RTP_HEADER_BYTES;
        if (!last) {
            auto due = std::chrono::microseconds(rtp_pace_due_us(wire_sent, rate));
            auto elapsed = std::chrono::steady_clock::now() - pace_start;
            if (elapsed < due) {
                pace.expires_after(due - elapsed);
                co_await pace.async_wait(asio::use_awaitable);
            }
        }
    }
    co_return accepted;
}

}  // namespace

asio::awaitable<void> rtp_video_forwarder(std::string session_id,
                                          std::shared_ptr<VideoPipeline> pipeline,
                                          FrameReceiver frames, RtpTrackIo io,
                                          std::shared_ptr<RtpPathState> path,
                                          std::shared_ptr<std::atomic<bool>> rtp_path_up,
                                          RtpForwarderTimes times) {
    const std::string sid = short_session_id(session_id);
    // A local, so it is released before the pipeline when the task is torn down mid-wait.
    FrameReceiver rx = std::move(frames);
    PipelineControl& ctl = *pipeline->control;
    auto registration = register_rtp_viewer(pipeline->control, session_id);
    const RtpLink link{
        sid, *pipeline, io, *path, *rtp_path_up, times, std::chrono::steady_clock::now()};
    RtpSendState st(process_clock_us());
    ZR_INFO(LOG, "session {}: RTP video forwarder started", sid);

    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer cycle(ex);
    asio::steady_timer pace(ex);
    const char* reason = nullptr;

    while (!reason) {
        cycle.expires_after(times.cycle);
        // Readiness only is raced: a frame taken by a recv() that lost to the timer would be lost.
        auto woke = co_await (rx.ready() || cycle.async_wait(asio::use_awaitable));
        auto item = woke.index() == 0 ? rx.try_recv() : std::nullopt;
        auto* got = item ? &*item : nullptr;

        const Turn turn = check_path(link, st, reason);
        if (turn == Turn::end) break;
        if (turn == Turn::skip) continue;
        if (!got) continue;  // the timer
        if (got->status == RecvStatus::closed) {
            reason = "broadcast closed";
            break;
        }
        if (got->status == RecvStatus::lagged) {
            ZR_DEBUG(LOG, "session {}: RTP forwarder lagged {} frames", sid, got->skipped);
            st.synced = false;
            ask_for_keyframe(link, st);
            continue;
        }

        ctl.delivery().frames_offered.add(1);
        const uint32_t fps = ctl.rate().frame_rate.load();
        EncodedFramePtr frame = newest_frame(link, rx, *got->value, fps, st);
        if (!frame) continue;
        if (!st.synced) {
            if (!frame->keyframe) {
                ask_for_keyframe(link, st);
                ctl.delivery().frames_nokey.add(1);
                continue;
            }
            st.synced = true;
        }

        auto payloads = st.payloader.packetize(*frame->data);
        if (!payloads) {
            ZR_WARN(LOG, "session {}: H.264 RTP packetization failed: {}", sid,
                    payloads.error().text());
            st.synced = false;
            request_keyframe(*pipeline);
            continue;
        }
        if (payloads->empty()) continue;

        const uint32_t ts = rtp_frame_timestamp(st.ts_base, process_clock_us() - st.origin_us);
        const uint32_t target = ctl.rate().target_bitrate.load();
        const uint64_t rate =
            rtp_pacing_rate(target, rtp_wire_bytes(*payloads), frame->keyframe, fps);
        const std::optional<uint64_t> accepted =
            co_await write_packets(link, st, pace, *payloads, ts, rate);
        if (accepted && *accepted > 0) {
            if (frame->keyframe && path->move(RtpPath::rtp_trial, RtpPath::rtp))
                ZR_INFO(LOG, "session {}: complete first RTP keyframe accepted; RTP video selected",
                        sid);
            ctl.delivery().bytes_sent.add(*accepted);
            ctl.delivery().frames_sent.add(1);
            ++st.frames_sent;
            if (frame->keyframe) {
                st.use_keyframe_request = true;
                ZR_DEBUG(LOG, "session {}: RTP keyframe {} KB paced at {} kbps (target {} kbps)",
                         sid, frame->data->size() / 1024, rate / 1000,
                         std::max<uint32_t>(target, 150'000) / 1000);
            }
        } else {
            st.synced = false;
            if (path->get() != RtpPath::data_channel) ask_for_keyframe(link, st);
        }
    }
    ZR_INFO(LOG, "session {}: RTP video forwarder ended ({}) after {} frames", sid, reason,
            st.frames_sent);
}

}  // namespace zr
