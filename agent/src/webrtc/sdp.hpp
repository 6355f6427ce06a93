#pragma once
// Reading and editing SDP texts line by line, without the WebRTC stack.
#include <string>
#include <string_view>
#include <vector>

namespace zr::webrtc {

// Lines split at "\n", a "\r" before it dropped; no empty line after a final "\n".
std::vector<std::string_view> sdp_lines(std::string_view sdp);

// The mid of each media section in order ("" for a section without a=mid).
std::vector<std::string> mids_of(const std::string& sdp);

// The rest of the first line that starts with `prefix` ("a=ice-ufrag:"), "" when there is none.
std::string first_attribute(const std::string& sdp, std::string_view prefix);

// Every "a=<name>:..." line gets `value`; line endings are kept.
std::string replace_attribute(const std::string& sdp, std::string_view name,
                              const std::string& value);

// Whether an answer accepted the video section of `mid` (the first video section when the mid is
// unknown) with a port and a direction that let us send.
bool answer_lets_us_send(const std::string& sdp, const std::string& mid);

}  // namespace zr::webrtc
