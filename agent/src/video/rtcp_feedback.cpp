#include "video/rtcp_feedback.hpp"

#include <cmath>

#include "util/logging.hpp"

namespace zr {

namespace {
constexpr const char* LOG = "zr_agent::video";
}

FeedbackOutcome apply_rtcp_feedback(const RtcpFeedback& packet, PipelineControl& control,
                                    const std::string& key, KeyframeRequests& keyframes) {
    if (std::holds_alternative<RtcpKeyframeRequest>(packet)) {
        keyframes.request();
        return {FeedbackKind::keyframe_requested};
    }
    if (auto* remb = std::get_if<RtcpRembFigure>(&packet)) {
        auto bps = remb_bps_from_float(remb->bitrate_bps);
        if (!bps) return {};
        store_viewer_remb(control, key, *bps);
        return {FeedbackKind::remb, *bps};
    }
    if (auto* rr = std::get_if<RtcpLossReport>(&packet)) {
        if (rr->fraction_lost.empty()) return {};
        uint8_t worst = 0;
        for (uint8_t f : rr->fraction_lost) worst = std::max(worst, f);
        store_viewer_loss(control, key, worst);
        return {FeedbackKind::receiver_report, 0, worst};
    }
    return {};
}

bool receiver_report_logged(uint64_t n) {
    return n <= 3 || n % 20 == 0;
}

boost::asio::awaitable<void> rtcp_feedback_reader(std::string session_id, RtcpRead read,
                                                  std::shared_ptr<PipelineControl> control,
                                                  std::shared_ptr<KeyframeRequests> keyframes) {
    uint64_t rr_count = 0;
    for (;;) {
        auto batch = co_await read();
        if (!batch) {
            ZR_INFO(LOG, "session {}: rtcp reader ended: {}", session_id, batch.error().text());
            co_return;
        }
        for (auto& p : *batch) {
            auto out = apply_rtcp_feedback(p, *control, session_id, *keyframes);
            switch (out.kind) {
                case FeedbackKind::receiver_report:
                    if (receiver_report_logged(++rr_count))
                        ZR_INFO(LOG, "session {}: RTCP ReceiverReport #{}, loss {}/256", session_id,
                                rr_count, out.loss_q8);
                    break;
                case FeedbackKind::remb:
                    ZR_DEBUG(LOG, "session {}: RTCP REMB {} kbps", session_id, out.bps / 1000);
                    break;
                case FeedbackKind::keyframe_requested:
                    ZR_DEBUG(LOG, "session {}: RTCP PLI/FIR — keyframe queued", session_id);
                    break;
                case FeedbackKind::ignored:
                    break;
            }
        }
    }
}

}  // namespace zr
