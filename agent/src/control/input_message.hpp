#pragma once
// The "input" channel's messages: pointer, wheel and key events and atomic paste requests.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace zr {

struct MouseInputMsg {
    std::string action;  // "move", "down", "up"; other words do nothing
    int64_t button = 0;  // 0 left, 2 right, anything else middle
    double x = 0;        // 0..1 across the session's monitor
    double y = 0;
    bool operator==(const MouseInputMsg&) const = default;
};

struct WheelInputMsg {
    double dx = 0;  // positive to the right
    double dy = 0;  // positive downwards
    bool operator==(const WheelInputMsg&) const = default;
};

struct KeyInputMsg {
    std::string action;  // "down", "up"
    std::string code;    // UI Events "code": "KeyV", "Enter", "ShiftLeft"
    std::string key;     // carried, not used
    bool meta = false, ctrl = false, alt = false, shift = false;
    bool operator==(const KeyInputMsg&) const = default;
};

using InputMsg = std::variant<MouseInputMsg, WheelInputMsg, KeyInputMsg>;

struct AtomicPaste {
    std::string text;
    bool meta = false, ctrl = false, alt = false, shift = false;
    bool operator==(const AtomicPaste&) const = default;
};

using InputItem = std::variant<InputMsg, AtomicPaste>;

// The largest input message read, in bytes (and the largest paste text).
inline constexpr size_t MAX_INPUT_MESSAGE = 15'999;

// One channel message to at most one item; silent on anything not exactly acceptable.
// `paste_allowed`: the session holds both the control and the clipboard grants.
std::optional<InputItem> parse_input_message(std::span<const uint8_t> data, bool is_text,
                                             bool paste_allowed);

}  // namespace zr
