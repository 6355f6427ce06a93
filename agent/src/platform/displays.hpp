#pragma once
// What the display registry needs of the machine's screens. On Linux the monitors are XRandR
// monitors of the X screen in DISPLAY; tests install a fake.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zr::platform {

struct MonitorRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// One display target in the order the system enumerates monitors.
struct MonitorTarget {
    uint64_t handle = 0;              // native monitor handle (the monitor's name atom on X11)
    std::string title;                // device name (the monitor's name on X11); may be empty
    std::optional<MonitorRect> rect;  // none when the monitor's geometry cannot be read
};

class DisplayPlatform {
  public:
    virtual ~DisplayPlatform() = default;
    // False when screen capture is not available at all (no X display).
    virtual bool capture_supported() = 0;
    virtual std::vector<MonitorTarget> targets() = 0;
    // Handles of the monitors present now, unsorted; empty when enumeration fails.
    virtual std::vector<uint64_t> monitor_handles() = 0;
    // The stable device path of the active display whose device name equals `name` without
    // regard to ASCII case.
    virtual std::optional<std::string> device_path(std::string_view name) = 0;
    // Current rectangle of a monitor by handle.
    virtual std::optional<MonitorRect> monitor_rect(uint64_t handle) = 0;
    // Monitor holding the foreground window; none without one, when it is minimised, or when
    // it lies on no monitor.
    virtual std::optional<uint64_t> foreground_monitor() = 0;
};

// The process's display platform: the X11 one unless a test installed another.
std::shared_ptr<DisplayPlatform> display_platform();
void set_display_platform(std::shared_ptr<DisplayPlatform> platform);

// The X11 implementation on the display named by `display_name` (empty: DISPLAY).
std::shared_ptr<DisplayPlatform> make_x11_display_platform(std::string display_name = "");

}  // namespace zr::platform
