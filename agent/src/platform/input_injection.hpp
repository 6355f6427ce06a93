#pragma once
// Synthetic input in the records of the system input call the injector was written for: one
// mouse record (absolute 0..65535 coordinates over the virtual desktop, button and wheel
// flags, wheel amounts in 120ths of a notch) or one key record (a virtual-key code) per call.
#include <cstdint>
#include <memory>
#include <optional>

namespace zr::platform {

inline constexpr uint32_t MOUSE_MOVE = 0x0001;
inline constexpr uint32_t MOUSE_LEFTDOWN = 0x0002;
inline constexpr uint32_t MOUSE_LEFTUP = 0x0004;
inline constexpr uint32_t MOUSE_RIGHTDOWN = 0x0008;
inline constexpr uint32_t MOUSE_RIGHTUP = 0x0010;
inline constexpr uint32_t MOUSE_MIDDLEDOWN = 0x0020;
inline constexpr uint32_t MOUSE_MIDDLEUP = 0x0040;
inline constexpr uint32_t MOUSE_WHEEL = 0x0800;
inline constexpr uint32_t MOUSE_HWHEEL = 0x1000;
inline constexpr uint32_t MOUSE_VIRTUALDESK = 0x4000;
inline constexpr uint32_t MOUSE_ABSOLUTE = 0x8000;
// A positioned event: absolute, over the whole virtual desktop, with a move.
inline constexpr uint32_t MOUSE_POSITIONED = MOUSE_ABSOLUTE | MOUSE_VIRTUALDESK | MOUSE_MOVE;
// One wheel notch.
inline constexpr int32_t WHEEL_DELTA = 120;

struct MouseRecord {
    int32_t dx = 0;
    int32_t dy = 0;
    int32_t mouse_data = 0;
    uint32_t flags = 0;
    bool operator==(const MouseRecord&) const = default;
};

struct KeyRecord {
    uint16_t vk = 0;
    bool up = false;
    bool operator==(const KeyRecord&) const = default;
};

// The virtual desktop: the bounding rectangle of all monitors, in physical pixels.
struct DesktopRect {
    double x = 0, y = 0, width = 0, height = 0;
};

class InputSink {
  public:
    virtual ~InputSink() = default;
    virtual std::optional<DesktopRect> virtual_desktop() = 0;
    // True when the event was injected.
    virtual bool send_mouse(const MouseRecord& r) = 0;
    virtual bool send_key(const KeyRecord& r) = 0;
};

// The system's sink unless a test installed another; nullptr when there is no display.
std::shared_ptr<InputSink> input_sink();
// Installs `s` (nullptr: the system's again); returns the one it replaces.
std::shared_ptr<InputSink> set_input_sink(std::shared_ptr<InputSink> s);

}  // namespace zr::platform
