// The viewer's SDP answer, as the answer check and its log summary read it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/answer_check.hpp"
#include "webrtc/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view sdp(reinterpret_cast<const char*>(data), size);
    (void)zr::answer_accepts_high_profile_h264(sdp);
    (void)zr::answer_video_summary(sdp);
    for (auto line : zr::webrtc::sdp_lines(sdp)) (void)zr::answer_log_line_filter(line);
    return 0;
}
