#pragma once
// The agent's one view of the displays: a process-wide cached list with stable ids, refreshed
// only when the set of monitors changed and no capture runs. Everything else addresses a
// display by its index in this list.
//
// For the video pipeline: list_displays()[i] is monitor i; display_rect(i) is its rectangle on
// the X screen (x, y, width, height), nothing for an index past the list. Capture threads call
// note_capture_started()/note_capture_stopped() around a real capture so that the list does not
// change under them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace zr {

struct DisplayInfo {
    std::string display_name;
    std::string stable_id;
    std::vector<std::pair<uint32_t, uint32_t>> mode_list;
    uint64_t monitor_handle = 0;
    uint32_t target_id = 0;  // low 32 bits of the handle
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const DisplayInfo&) const = default;
};

struct DisplayRect {
    double x = 0, y = 0, width = 0, height = 0;
};

// A copy of the cached list; the first call enumerates (and caches even an empty list).
std::vector<DisplayInfo> list_displays();
// A fresh list from the platform.
std::vector<DisplayInfo> enumerate_displays();
// Sorted, without duplicates; empty when enumeration fails.
std::vector<uint64_t> monitor_handle_set();
void record_monitor_baseline();
// "displays": prints the display list, two lines per display.
Result<> print_displays();
// Re-enumerates when the monitor set changed and capture allows it.
void rescan_displays();
std::optional<DisplayRect> display_rect(size_t index);
// Live form: "w"/"h" from the current rectangle when it answers, else the stored size.
json display_list_json(const std::vector<DisplayInfo>& displays);
// Stored form, for the hello message.
json hello_display_list(const std::vector<DisplayInfo>& displays);
// (stable id, index) of the display holding the foreground window.
std::optional<std::pair<std::string, size_t>> foreground_monitor();
// Starts this program with "setres"; true only when it exits with status 0.
bool set_display_resolution(size_t index, uint32_t width, uint32_t height);

// Capture bookkeeping for the re-scan rule: capture threads call these around a real capture.
void note_capture_started();
void note_capture_stopped();
uint64_t live_capturers();
std::optional<std::chrono::steady_clock::time_point> last_capture_stop();

// 64-bit FNV-1a as 16 lower-case hex digits.
std::string fnv1a_hex(std::string_view bytes);
// 1 to 128 bytes of 0-9 A-Z a-z - . : _ ~
bool valid_stable_id(std::string_view id);

// Forgets the cache, baseline and capture state (tests that swap the platform).
void reset_display_registry_for_tests();

}  // namespace zr
