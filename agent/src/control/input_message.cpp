#include "control/input_message.hpp"

#include <limits>
#include <string_view>

#include "util/json.hpp"

namespace zr {
namespace {

// A member read: absent, present with the wanted type, or present with another type.
template <typename T>
struct Field {
    bool present = false;
    bool ok = false;
    T value{};
};

template <typename T>
Field<T> read(const json* v);

template <>
Field<std::string> read(const json* v) {
    if (!v) return {};
    if (!v->is_string()) return {true, false, {}};
    return {true, true, v->get<std::string>()};
}
template <>
Field<double> read(const json* v) {
    if (!v) return {};
    if (!v->is_number()) return {true, false, {}};
    return {true, true, v->get<double>()};
}
template <>
Field<bool> read(const json* v) {
    if (!v) return {};
    if (!v->is_boolean()) return {true, false, {}};
    return {true, true, v->get<bool>()};
}
template <>
Field<int64_t> read(const json* v) {
    if (!v) return {};
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return {true, false, {}};
        return {true, true, static_cast<int64_t>(u)};
    }
    if (!v->is_number_integer()) return {true, false, {}};
    return {true, true, v->get<int64_t>()};
}

// Members by name (object form) or by position after the type word (array form).
class Members {
  public:
    explicit Members(const json& v) : v_(v) {}
    const json* at(std::string_view name, size_t position) const {
        if (v_.is_object()) {
            auto it = v_.find(name);
            return it == v_.end() ? nullptr : &*it;
        }
        return position + 1 < v_.size() ? &v_[position + 1] : nullptr;
    }

  private:
    const json& v_;
};

// Required member: nullopt drops the message.
template <typename T>
std::optional<T> required(const Members& m, std::string_view name, size_t pos) {
    auto f = read<T>(m.at(name, pos));
    if (!f.present || !f.ok) return std::nullopt;
    return f.value;
}

// Member with a default: nullopt only for a wrong type.
template <typename T>
std::optional<T> optional_member(const Members& m, std::string_view name, size_t pos, T fallback) {
    auto f = read<T>(m.at(name, pos));
    if (!f.present) return fallback;
    if (!f.ok) return std::nullopt;
    return f.value;
}

std::optional<InputMsg> read_mouse(const Members& m) {
    auto action = required<std::string>(m, "action", 0);
    auto button = optional_member<int64_t>(m, "button", 1, 0);
    auto x = required<double>(m, "x", 2);
    auto y = required<double>(m, "y", 3);
    if (!action || !button || !x || !y) return std::nullopt;
    return MouseInputMsg{*action, *button, *x, *y};
}

std::optional<InputMsg> read_wheel(const Members& m) {
    auto dx = required<double>(m, "dx", 0);
    auto dy = required<double>(m, "dy", 1);
    if (!dx || !dy) return std::nullopt;
    return WheelInputMsg{*dx, *dy};
}

std::optional<InputMsg> read_key(const Members& m) {
    auto action = required<std::string>(m, "action", 0);
    auto code = required<std::string>(m, "code", 1);
    auto key = optional_member<std::string>(m, "key", 2, "");
    auto meta = optional_member<bool>(m, "meta", 3, false);
    auto ctrl = optional_member<bool>(m, "ctrl", 4, false);
    auto alt = optional_member<bool>(m, "alt", 5, false);
    auto shift = optional_member<bool>(m, "shift", 6, false);
    if (!action || !code || !key || !meta || !ctrl || !alt || !shift) return std::nullopt;
    return KeyInputMsg{*action, *code, *key, *meta, *ctrl, *alt, *shift};
}

std::optional<AtomicPaste> read_paste(const json& v) {
    static constexpr std::string_view NAMES[] = {"type", "text", "action", "code", "key",
                                                 "meta", "ctrl", "alt",    "shift"};
    if (v.size() != std::size(NAMES)) return std::nullopt;
    for (auto n : NAMES)
        if (!v.contains(n)) return std::nullopt;
    Members m(v);
    auto text = required<std::string>(m, "text", 0);
    auto action = required<std::string>(m, "action", 0);
    auto code = required<std::string>(m, "code", 0);
    auto key = required<std::string>(m, "key", 0);
    auto meta = required<bool>(m, "meta", 0);
    auto ctrl = required<bool>(m, "ctrl", 0);
    auto alt = required<bool>(m, "alt", 0);
    auto shift = required<bool>(m, "shift", 0);
    if (!text || !action || !code || !key || !meta || !ctrl || !alt || !shift) return std::nullopt;
    if (*action != "down" || *code != "KeyV" || !key->empty()) return std::nullopt;
    if (text->empty() || text->size() > MAX_INPUT_MESSAGE) return std::nullopt;
    return AtomicPaste{*text, *meta, *ctrl, *alt, *shift};
}

// Members a variant has, beyond its type word (for the array form's length check).
size_t member_count(std::string_view type) {
    if (type == "mouse") return 4;
    if (type == "wheel") return 2;
    return 7;
}

}  // namespace

std::optional<InputItem> parse_input_message(std::span<const uint8_t> data, bool is_text,
                                             bool paste_allowed) {
    if (!is_text || data.empty() || data.size() > MAX_INPUT_MESSAGE) return std::nullopt;
    auto parsed =
        parse_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!parsed) return std::nullopt;
    const json& v = *parsed;

    if (v.is_object()) {
        auto t = v.find("type");
        if (t != v.end() && t->is_string() && t->get_ref<const std::string&>() == "paste") {
            if (!paste_allowed) return std::nullopt;
            auto p = read_paste(v);
            if (!p) return std::nullopt;
            return InputItem{std::move(*p)};
        }
    }

    std::string type;
    if (v.is_object()) {
        auto t = v.find("type");
        if (t == v.end() || !t->is_string()) return std::nullopt;
        type = t->get<std::string>();
    } else if (v.is_array()) {
        if (v.empty() || !v[0].is_string()) return std::nullopt;
        type = v[0].get<std::string>();
    } else {
        return std::nullopt;
    }
    if (type != "mouse" && type != "wheel" && type != "key") return std::nullopt;
    if (v.is_array() && v.size() - 1 > member_count(type)) return std::nullopt;

    Members m(v);
    std::optional<InputMsg> msg = type == "mouse"   ? read_mouse(m)
                                  : type == "wheel" ? read_wheel(m)
                                                    : read_key(m);
    if (!msg) return std::nullopt;
    return InputItem{std::move(*msg)};
}

}  // namespace zr
