#include "session/answer_check.hpp"

#include <cctype>

#include "webrtc/sdp.hpp"

namespace zr {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !is_space(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

bool port_usable(std::string_view field) {
    auto slash = field.find('/');
    std::string_view p = field.substr(0, slash);
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 65535) return false;
    }
    return v >= 1 && v <= 65535;
}

// "a=<prefix>P rest" for payload type P: returns rest.
std::optional<std::string_view> attr_for(std::string_view line, std::string_view prefix,
                                         std::string_view pt) {
    if (!line.starts_with(prefix)) return std::nullopt;
    auto rest = line.substr(prefix.size());
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    if (rest.substr(0, sp) != pt) return std::nullopt;
    return rest.substr(sp + 1);
}

bool fmtp_qualifies(std::string_view params) {
    bool mode = false, profile = false;
    size_t i = 0;
    while (i <= params.size()) {
        size_t j = params.find(';', i);
        if (j == std::string_view::npos) j = params.size();
        auto piece = trim(params.substr(i, j - i));
        auto eq = piece.find('=');
        std::string_view name = trim(piece.substr(0, eq));
        std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : trim(piece.substr(eq + 1));
        if (iequals(name, "packetization-mode") && value == "1") mode = true;
        if (iequals(name, "profile-level-id") && value.size() >= 4 &&
            iequals(value.substr(0, 4), "6400"))
            profile = true;
        i = j + 1;
    }
    return mode && profile;
}

}  // namespace

SdpDirection sdp_direction(const std::vector<std::string_view>& lines) {
    for (auto l : lines) {
        if (l.size() != 10) continue;
        if (iequals(l, "a=sendrecv") || iequals(l, "a=recvonly"))
            return SdpDirection::sending_allowed;
        if (iequals(l, "a=sendonly") || iequals(l, "a=inactive"))
            return SdpDirection::sending_refused;
    }
    return SdpDirection::none;
}

bool answer_accepts_high_profile_h264(std::string_view sdp) {
    auto lines = webrtc::sdp_lines(sdp);
    size_t first_m = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with("m=")) {
            first_m = i;
            break;
        }
    std::vector<std::string_view> session_part(lines.begin(),
                                               lines.begin() + static_cast<long>(first_m));
    SdpDirection session_dir = sdp_direction(session_part);

    for (size_t i = first_m; i < lines.size(); ++i) {
        if (!lines[i].starts_with("m=video ")) continue;
        size_t end = i + 1;
        while (end < lines.size() && !lines[end].starts_with("m=")) ++end;
        std::vector<std::string_view> section(lines.begin() + static_cast<long>(i + 1),
                                              lines.begin() + static_cast<long>(end));
        auto fields = split_ws(lines[i].substr(8));
        if (fields.empty() || !port_usable(fields[0])) continue;
        SdpDirection dir = sdp_direction(section);
        if (dir == SdpDirection::none) dir = session_dir;
        if (dir == SdpDirection::sending_refused) continue;
        for (size_t f = 2; f < fields.size(); ++f) {
            auto pt = fields[f];
            bool h264 = false;
            for (auto l : section) {
                auto rest = attr_for(l, "a=rtpmap:", pt);
                if (!rest) continue;
                auto name = rest->substr(0, rest->find('/'));
                if (name.size() == 4 && iequals(name, "h264")) h264 = true;
            }
            if (!h264) continue;
            for (auto l : section) {
                auto rest = attr_for(l, "a=fmtp:", pt);
                if (rest && fmtp_qualifies(*rest)) return true;
            }
        }
    }
    return false;
}

bool answer_log_line_filter(std::string_view line) {
    return line.find("packetization-mode") != std::string_view::npos ||
           line.starts_with("a=rtcp-fb");
}

std::optional<AnswerVideoSummary> answer_video_summary(std::string_view sdp) {
    auto start = sdp.find("m=video");
    if (start == std::string_view::npos) return std::nullopt;
    auto rest = sdp.substr(start + 7);
    auto next = rest.find("m=video");
    std::string_view text =
        sdp.substr(start, next == std::string_view::npos ? std::string_view::npos : next + 7);
    auto lines = webrtc::sdp_lines(text);
    AnswerVideoSummary s;
    // The first line, after the "m=video" that the log template already prints.
    if (!lines.empty()) s.first_line = std::string(lines[0].substr(7));
    int n = 0;
    for (auto l : lines) {
        if (n == 4) break;
        if (!answer_log_line_filter(l)) continue;
        if (n) s.details += " | ";
        s.details.append(l);
        ++n;
    }
    return s;
}

}  // namespace zr
