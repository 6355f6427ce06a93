#pragma once
// The viewer's RTCP turned into pipeline changes: PLI/FIR ask for a keyframe, REMB and
// receiver reports refresh the viewer's entry in the pipeline's feedback map.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "video/pipeline_control.hpp"

namespace zr {

// What of a viewer's RTCP packet matters here.
struct RtcpKeyframeRequest {};  // PLI or FIR
struct RtcpRembFigure {
    float bitrate_bps = 0;
};
struct RtcpLossReport {  // a receiver report's blocks
    std::vector<uint8_t> fraction_lost;
};
using RtcpFeedback =
    std::variant<std::monostate, RtcpKeyframeRequest, RtcpRembFigure, RtcpLossReport>;

enum class FeedbackKind { keyframe_requested, remb, receiver_report, ignored };

struct FeedbackOutcome {
    FeedbackKind kind = FeedbackKind::ignored;
    uint32_t bps = 0;     // remb
    uint8_t loss_q8 = 0;  // receiver_report
    bool operator==(const FeedbackOutcome&) const = default;
};

// A REMB figure as stored: truncated to whole bits per second, capped at 2^32 - 1; none for
// NaN, infinities and anything below 1.
std::optional<uint32_t> remb_bps_of(float bitrate);

FeedbackOutcome apply_rtcp_feedback(const RtcpFeedback& packet, PipelineControl& control,
                                    const std::string& viewer_key, KeyframeRequests& keyframes);

// Whether the n-th receiver report of a session gets a log line (1st to 3rd, then every 20th).
bool receiver_report_logged(uint64_t n);

using RtcpRead = std::function<boost::asio::awaitable<Result<std::vector<RtcpFeedback>>>()>;

// Reads the sender's RTCP until a read fails (the peer connection closed).
boost::asio::awaitable<void> rtcp_feedback_reader(std::string session_id, RtcpRead read,
                                                  std::shared_ptr<PipelineControl> control,
                                                  std::shared_ptr<KeyframeRequests> keyframes);

}  // namespace zr
