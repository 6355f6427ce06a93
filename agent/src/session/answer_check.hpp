#pragma once
// Reading the viewer's answer: did it take High-profile H.264 over RTP?
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

enum class SdpDirection { sending_allowed, sending_refused, none };

SdpDirection sdp_direction(const std::vector<std::string_view>& lines);

bool answer_accepts_high_profile_h264(std::string_view sdp);

bool answer_log_line_filter(std::string_view line);

// The "answer m=video{} | {}" line's two fields, or nothing without "m=video".
struct AnswerVideoSummary {
    std::string first_line;
    std::string details;
};
std::optional<AnswerVideoSummary> answer_video_summary(std::string_view sdp);

}  // namespace zr
