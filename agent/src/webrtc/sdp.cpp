#include "webrtc/sdp.hpp"

#include <charconv>

namespace zr::webrtc {

std::vector<std::string_view> sdp_lines(std::string_view sdp) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < sdp.size()) {
        size_t j = sdp.find('\n', i);
        std::string_view line =
            sdp.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (j != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return out;
}

std::vector<std::string> mids_of(const std::string& sdp) {
    std::vector<std::string> mids;
    for (auto line : sdp_lines(sdp)) {
        if (line.starts_with("m="))
            mids.emplace_back();
        else if (line.starts_with("a=mid:") && !mids.empty())
            mids.back() = std::string(line.substr(6));
    }
    return mids;
}

std::string first_attribute(const std::string& sdp, std::string_view prefix) {
    for (auto line : sdp_lines(sdp))
        if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    return {};
}

std::string replace_attribute(const std::string& sdp, std::string_view name,
                              const std::string& value) {
    std::string out;
    size_t pos = 0;
    std::string prefix = "a=" + std::string(name) + ":";
    while (pos < sdp.size()) {
        size_t end = sdp.find('\n', pos);
        size_t stop = end == std::string::npos ? sdp.size() : end + 1;
        std::string_view line(sdp.data() + pos, stop - pos);
        if (line.starts_with(prefix)) {
            out += prefix + value;
            out += line.ends_with("\r\n") ? "\r\n" : line.ends_with("\n") ? "\n" : "";
        } else {
            out += line;
        }
        pos = stop;
    }
    return out;
}

std::optional<uint64_t> max_message_size_of(const std::string& sdp) {
    constexpr std::string_view PREFIX = "a=max-message-size:";
    bool data = false;
    for (auto line : sdp_lines(sdp)) {
        if (line.starts_with("m=")) data = line.starts_with("m=application ");
        if (!data || !line.starts_with(PREFIX)) continue;
        auto digits = line.substr(PREFIX.size());
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
            digits.remove_suffix(1);
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
            return std::nullopt;
        return v;
    }
    return std::nullopt;
}

std::string with_max_message_size(const std::string& sdp, uint64_t value) {
    // Where the data section ends: the next section's start, or the end of the text.
    size_t section = std::string::npos, end = sdp.size();
    for (size_t pos = 0; pos < sdp.size();) {
        size_t nl = sdp.find('\n', pos);
        size_t next = nl == std::string::npos ? sdp.size() : nl + 1;
        std::string_view line(sdp.data() + pos, next - pos);
        if (line.starts_with("m=")) {
            if (section != std::string::npos) {
                end = pos;
                break;
            }
            if (line.starts_with("m=application ")) section = pos;
        } else if (section != std::string::npos && line.starts_with("a=max-message-size:")) {
            return sdp;
        }
        pos = next;
    }
    if (section == std::string::npos) return sdp;
    const size_t nl = sdp.find('\n', section);
    const std::string eol = nl != std::string::npos && sdp[nl - 1] == '\r' ? "\r\n" : "\n";
    std::string out = sdp.substr(0, end);
    if (!out.ends_with('\n')) out += eol;
    out += "a=max-message-size:" + std::to_string(value) + eol;
    out += sdp.substr(end);
    return out;
}

bool answer_lets_us_send(const std::string& sdp, const std::string& mid) {
    struct Section {
        bool video = false;
        bool port_zero = false;
        std::string mid, dir;
    };
    std::vector<Section> sections;
    std::string session_dir;
    for (auto line : sdp_lines(sdp)) {
        if (line.starts_with("m=")) {
            Section s;
            s.video = line.starts_with("m=video ");
            auto rest = line.substr(line.find(' ') + 1);
            s.port_zero = rest.starts_with("0 ") || rest.starts_with("0/");
            sections.push_back(s);
        } else if (line.starts_with("a=mid:") && !sections.empty()) {
            sections.back().mid = std::string(line.substr(6));
        } else if (line == "a=sendrecv" || line == "a=recvonly" || line == "a=sendonly" ||
                   line == "a=inactive") {
            (sections.empty() ? session_dir : sections.back().dir) = std::string(line.substr(2));
        }
    }
    for (const auto& s : sections) {
        if (!s.video || (!mid.empty() && s.mid != mid)) continue;
        std::string dir = !s.dir.empty() ? s.dir : !session_dir.empty() ? session_dir : "sendrecv";
        return !s.port_zero && (dir == "recvonly" || dir == "sendrecv");
    }
    return false;
}

}  // namespace zr::webrtc
