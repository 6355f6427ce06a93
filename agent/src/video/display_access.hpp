#pragma once
// What the video pipeline needs of the display list: monitor handles in display order, a
// display's current rectangle, a resolution change, and the count of running captures that
// holds display re-enumeration back. Replaceable in tests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zr {

struct DisplayRect {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
};

struct DisplayAccess {
    std::function<std::vector<uint64_t>()> monitor_handles;
    std::function<std::optional<DisplayRect>(uint64_t index)> display_rect;
    std::function<bool(uint64_t index, uint32_t width, uint32_t height)> set_display_resolution;
};

// The process's display access; tests may install their own.
DisplayAccess display_access();
void set_display_access_for_tests(std::optional<DisplayAccess> access);

// Captures running now, and when the last one stopped.
std::atomic<uint64_t>& live_capturers();
void note_capture_stop();
std::optional<std::chrono::steady_clock::time_point> last_capture_stop();

}  // namespace zr
