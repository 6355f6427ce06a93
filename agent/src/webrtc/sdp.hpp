#pragma once
// Reading and editing SDP texts line by line, without the WebRTC stack.
#include <cstdint>
#include <optional>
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

// The data section's a=max-message-size (0 stands for no limit); nullopt when the description has
// none, or no data section, or a value that is not a decimal number of at most 64 bits.
std::optional<uint64_t> max_message_size_of(const std::string& sdp);

// The description with a=max-message-size:`value` in its data section ("m=application"), unless
// that section already names one; line endings follow the section's.
std::string with_max_message_size(const std::string& sdp, uint64_t value);

// Whether an answer accepted the video section of `mid` (the first video section when the mid is
// unknown) with a port and a direction that let us send.
bool answer_lets_us_send(const std::string& sdp, const std::string& mid);

}  // namespace zr::webrtc
