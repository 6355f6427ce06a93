#include "util/json.hpp"

#include <fmt/format.h>

namespace zr {
namespace {

// Deepest nesting accepted: every message of the protocol stays under ten levels, while the
// library's recursive copy and print overflow the stack some ten thousand levels down.
constexpr int MAX_JSON_DEPTH = 64;

}  // namespace

std::string to_compact(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_line_json(const json& v) {
    std::string s = to_compact(v);
    std::string out;
    out.reserve(s.size());
    auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = at(i);
        if (c == 0x7F) {
            out += "\\u007f";
        } else if (c == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) {
            out += fmt::format("\\u{:04x}", at(++i));
        } else if (c == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
            out += at(i + 2) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string to_indented(const json& v) {
    return v.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<json> parse_json(std::string_view text) {
    bool too_deep = false;
    // `depth` counts the containers around the one that starts.
    json::parser_callback_t limit = [&too_deep](int depth, json::parse_event_t event, json&) {
        bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= MAX_JSON_DEPTH) too_deep = true;
        return !too_deep;
    };
    try {
        json value = json::parse(text, limit);
        if (too_deep)
            return fail("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
        return value;
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace zr
