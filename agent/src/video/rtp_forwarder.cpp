#include "video/rtp_forwarder.hpp"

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
    const auto started_at = std::chrono::steady_clock::now();
    H264Payloader payloader;
    const uint64_t origin_us = process_clock_us();
    const uint32_t ts_base = rtp_ts_base(origin_us);
    uint16_t seq = static_cast<uint16_t>(origin_us);
    uint64_t frames_sent = 0;
    bool connected_now = false, ever_connected = false, synced = false;
    bool use_keyframe_request = false, write_failure_logged = false;
    auto raise_current_flag = [&] {
        if (use_keyframe_request)
            request_keyframe(*pipeline);
        else
            request_join_keyframe(*pipeline);
    };
    ZR_INFO(LOG, "session {}: RTP video forwarder started", sid);

    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer cycle(ex);
    asio::steady_timer pace(ex);
    const char* reason = nullptr;

    while (!reason) {
        cycle.expires_after(times.cycle);
        auto item = co_await (rx.recv() || cycle.async_wait(asio::use_awaitable));
        auto* got = std::get_if<0>(&item);

        PeerView peer = io.peer();
        if (peer == PeerView::gone) {
            reason = "peer dropped";
            break;
        }
        if (peer == PeerView::closed) {
            reason = "peer closed";
            break;
        }
        if (path->get() == RtpPath::data_channel) {
            reason = "SCTP selected";
            break;
        }

        if (!(rtp_path_up->load() && peer == PeerView::connected)) {
            connected_now = false;
            synced = false;
            if (path->get() == RtpPath::rtp_trial) path->since_ms.store(0);
            if (!ever_connected && std::chrono::steady_clock::now() - started_at >= times.connect) {
                ZR_WARN(LOG, "session {}: RTP path never connected — closing the session", sid);
                io.close_peer();
                reason = "connect timeout";
            }
            continue;
        }
        if (path->get() == RtpPath::awaiting_answer) continue;
        if (path->get() == RtpPath::rtp_trial) {
            uint64_t since = path->since_ms.load();
            uint64_t now = process_clock_ms();
            if (since != 0 && now > since && now - since >= times.unbound_ms) {
                if (select_data_channel(*path) || path->get() != RtpPath::rtp) {
                    ZR_WARN(LOG,
                            "session {}: RTP track stayed unbound for {} ms; selecting SCTP video",
                            sid, times.unbound_ms);
                    request_join_keyframe(*pipeline);
                    reason = "RTP binding timeout";
                    break;
                }
            }
        }
        if (!connected_now) {
            connected_now = ever_connected = true;
            synced = false;
        }
        if (!got) continue;  // the timer
        if (got->status == RecvStatus::closed) {
            reason = "broadcast closed";
            break;
        }
        if (got->status == RecvStatus::lagged) {
            ZR_DEBUG(LOG, "session {}: RTP forwarder lagged {} frames", sid, got->skipped);
            synced = false;
            raise_current_flag();
            continue;
        }

        EncodedFramePtr frame = *got->value;
        ctl.delivery().frames_offered.add(1);
        const uint32_t fps = ctl.rate().frame_rate.load();
        if (rx.queued() > backlog_tolerance(fps)) {
            synced = false;
            size_t collected = 1;
            while (auto more = rx.try_recv()) {
                if (more->status != RecvStatus::value) break;
                frame = *more->value;
                ++collected;
            }
            if (!frame->keyframe) {
                raise_current_flag();
                ZR_DEBUG(LOG,
                         "session {}: dropped {} queued RTP frames; waiting for a fresh keyframe",
                         sid, collected);
                continue;
            }
        }
        if (!synced) {
            if (!frame->keyframe) {
                raise_current_flag();
                ctl.delivery().frames_nokey.add(1);
                continue;
            }
            synced = true;
        }

        auto payloads = payloader.packetize(*frame->data);
        if (!payloads) {
            ZR_WARN(LOG, "session {}: H.264 RTP packetization failed: {}", sid,
                    payloads.error().text());
            synced = false;
            request_keyframe(*pipeline);
            continue;
        }
        if (payloads->empty()) continue;

        const uint32_t ts = rtp_frame_timestamp(ts_base, process_clock_us() - origin_us);
        const uint32_t target = ctl.rate().target_bitrate.load();
        const uint64_t rate =
            rtp_pacing_rate(target, rtp_wire_bytes(*payloads), frame->keyframe, fps);
        const auto pace_start = std::chrono::steady_clock::now();
        bool frame_ok = true;
        uint64_t accepted = 0, wire_sent = 0;
        const size_t n = payloads->size();
        for (size_t i = 0; i < n; ++i) {
            if (!rtp_path_up->load() || !moving(path->get())) {
                frame_ok = false;
                break;
            }
            const bool last = i + 1 == n;
            auto pkt = build_rtp_packet({last, RTP_PAYLOAD_TYPE, seq, ts, io.ssrc}, (*payloads)[i]);
            auto wrote = io.write(pkt);
            if (!wrote) {
                if (!write_failure_logged) {
                    write_failure_logged = true;
                    ZR_WARN(LOG, "session {}: RTP write failed: {}", sid, wrote.error().text());
                }
                if (path->get() == RtpPath::rtp_trial && select_data_channel(*path)) {
                    ZR_WARN(LOG, "session {}: RTP binding write failed; selecting SCTP video", sid);
                    request_join_keyframe(*pipeline);
                }
                frame_ok = false;
                break;
            }
            if (*wrote == 0) {
                if (path->get() == RtpPath::rtp_trial) {
                    uint64_t zero = 0;
                    path->since_ms.compare_exchange_strong(
                        zero, std::max<uint64_t>(process_clock_ms(), 1));
                }
                frame_ok = false;
                break;
            }
            ++seq;
            accepted += *wrote;
            wire_sent += (*payloads)[i].size() + RTP_HEADER_BYTES;
            if (!last) {
                auto due = std::chrono::microseconds(rtp_pace_due_us(wire_sent, rate));
                auto elapsed = std::chrono::steady_clock::now() - pace_start;
                if (elapsed < due) {
                    pace.expires_after(due - elapsed);
                    co_await pace.async_wait(asio::use_awaitable);
                }
            }
        }
        if (frame_ok && accepted > 0) {
            if (frame->keyframe && path->move(RtpPath::rtp_trial, RtpPath::rtp))
                ZR_INFO(LOG, "session {}: complete first RTP keyframe accepted; RTP video selected",
                        sid);
            ctl.delivery().bytes_sent.add(accepted);
            ctl.delivery().frames_sent.add(1);
            ++frames_sent;
            if (frame->keyframe) {
                use_keyframe_request = true;
                ZR_DEBUG(LOG, "session {}: RTP keyframe {} KB paced at {} kbps (target {} kbps)",
                         sid, frame->data->size() / 1024, rate / 1000,
                         std::max<uint32_t>(target, 150'000) / 1000);
            }
        } else {
            synced = false;
            if (path->get() != RtpPath::data_channel) raise_current_flag();
        }
    }
    ZR_INFO(LOG, "session {}: RTP video forwarder ended ({}) after {} frames", sid, reason,
            frames_sent);
}

}  // namespace zr
