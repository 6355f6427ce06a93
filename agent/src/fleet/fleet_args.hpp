#pragma once
// How fleet operations read their arguments: a key counts only when the arguments are an
// object, a text only when it is a JSON string, a count only when it is a non-negative
// integer, a flag only when it is the value true.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zr::fleet {

inline const json* arg_member(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

inline std::optional<std::string> arg_text(const json& args, std::string_view key) {
    auto* v = arg_member(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// The text, or "" when absent or not a string.
inline std::string arg_text_or_empty(const json& args, std::string_view key) {
    return arg_text(args, key).value_or(std::string());
}

inline std::optional<uint64_t> arg_count(const json& args, std::string_view key) {
    auto* v = arg_member(args, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0)
        return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

inline bool arg_flag(const json& args, std::string_view key) {
    auto* v = arg_member(args, key);
    return v && v->is_boolean() && v->get<bool>();
}

// A NUL would cut a text short at the system call while the reply showed all of it: texts that
// reach one are refused with it.
inline bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}
inline constexpr const char* NUL_IN_NAME_ERROR = "names cannot contain NUL characters";

inline json error_reply(std::string text) {
    return json{{"error", std::move(text)}};
}

}  // namespace zr::fleet
