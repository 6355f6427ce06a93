#include "video/display_registry.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "platform/displays.hpp"
#include "platform/process_runner.hpp"
#include "util/logging.hpp"

namespace zr {
namespace {

constexpr const char* LOG = "zr_agent::video";
// A capture that stopped this recently may still hold the old monitor layout.
constexpr auto CAPTURE_SETTLE = std::chrono::seconds(2);

std::mutex g_registry_mu;
std::optional<std::vector<DisplayInfo>> g_registry;
std::mutex g_baseline_mu;
std::optional<std::vector<uint64_t>> g_baseline;
std::mutex g_deferred_mu;
std::optional<std::vector<uint64_t>> g_deferred;
std::mutex g_stop_mu;
std::optional<std::chrono::steady_clock::time_point> g_last_capture_stop;
std::atomic<uint64_t> g_live_capturers{0};

std::string hex16(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string set_text(const std::optional<std::vector<uint64_t>>& s) {
    std::string out = "[";
    if (s)
        for (size_t i = 0; i < s->size(); ++i) out += (i ? ", " : "") + std::to_string((*s)[i]);
    return out + "]";
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::string fnv1a_hex(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return hex16(h);
}

bool valid_stable_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '-' || c == '.' || c == ':' || c == '_' || c == '~';
    });
}

std::vector<DisplayInfo> enumerate_displays() {
    auto p = platform::display_platform();
    std::vector<DisplayInfo> out;
    if (!p->capture_supported()) return out;
    auto targets = p->targets();

    std::vector<std::string> base(targets.size());
    std::map<std::string, int> counts;
    std::set<uint64_t> seen;
    for (size_t i = 0; i < targets.size(); ++i) {
        auto path = p->device_path(targets[i].title);
        base[i] = path ? "win-monitor:" + fnv1a_hex(lower(*path))
                       : "ephemeral-win:" + hex16(targets[i].handle);
        if (seen.insert(targets[i].handle).second) ++counts[base[i]];
    }
    seen.clear();
    for (size_t i = 0; i < targets.size(); ++i) {
        const auto& t = targets[i];
        if (!seen.insert(t.handle).second) {
            ZR_WARN(LOG, "displays: duplicate native handle ignored");
            continue;
        }
        std::string id = counts[base[i]] >= 2 ? "ephemeral-collision:" + hex16(t.handle) : base[i];
        if (!valid_stable_id(id)) {
            ZR_WARN(LOG, "displays: generated an invalid stable id — display ignored");
            continue;
        }
        DisplayInfo d;
        auto target_id = static_cast<uint32_t>(t.handle & 0xffffffffu);
        d.display_name = t.title.empty() ? "Display " + std::to_string(target_id) : t.title;
        d.stable_id = id;
        d.monitor_handle = t.handle;
        d.target_id = target_id;
        if (t.rect) {
            d.width = static_cast<uint32_t>(std::max(0, t.rect->width));
            d.height = static_cast<uint32_t>(std::max(0, t.rect->height));
        }
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<DisplayInfo> list_displays() {
    std::lock_guard lk(g_registry_mu);
    if (!g_registry) g_registry = enumerate_displays();
    return *g_registry;
}

std::vector<uint64_t> monitor_handle_set() {
    auto h = platform::display_platform()->monitor_handles();
    std::sort(h.begin(), h.end());
    h.erase(std::unique(h.begin(), h.end()), h.end());
    return h;
}

void record_monitor_baseline() {
    (void)list_displays();
    auto set = monitor_handle_set();
    std::lock_guard lk(g_baseline_mu);
    g_baseline = std::move(set);
}

void rescan_displays() {
    auto current = monitor_handle_set();
    uint64_t live = g_live_capturers.load();
    bool recently_stopped;
    {
        std::lock_guard lk(g_stop_mu);
        recently_stopped = g_last_capture_stop &&
                           std::chrono::steady_clock::now() - *g_last_capture_stop < CAPTURE_SETTLE;
    }
    std::optional<std::vector<uint64_t>> baseline;
    {
        std::lock_guard lk(g_baseline_mu);
        baseline = g_baseline;
    }
    if (current.empty() || (baseline && *baseline == current)) return;
    if (live == 0 && !recently_stopped) {
        auto fresh = enumerate_displays();
        ZR_INFO(LOG, "displays: set changed {} -> {} — re-enumerated, {} display(s)",
                set_text(baseline), set_text(current), fresh.size());
        {
            std::lock_guard lk(g_registry_mu);
            g_registry = std::move(fresh);
        }
        std::lock_guard lk(g_baseline_mu);
        g_baseline = current;
        return;
    }
    std::lock_guard lk(g_deferred_mu);
    if (!g_deferred || *g_deferred != current) {
        ZR_INFO(LOG,
                "displays: set changed to {} while capture was live — re-scan deferred to the next "
                "safe moment",
                set_text(current));
        g_deferred = current;
    }
}

std::optional<DisplayRect> display_rect(size_t index) {
    auto list = list_displays();
    if (index >= list.size() || list[index].monitor_handle == 0) return std::nullopt;
    auto r = platform::display_platform()->monitor_rect(list[index].monitor_handle);
    if (!r || r->width <= 0 || r->height <= 0) return std::nullopt;
    return DisplayRect{double(r->x), double(r->y), double(r->width), double(r->height)};
}

namespace {
json modes_json(const DisplayInfo& d) {
    json modes = json::array();
    for (auto [w, h] : d.mode_list) modes.push_back(json::array({w, h}));
    return modes;
}

uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    if (v > 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}
}  // namespace

json display_list_json(const std::vector<DisplayInfo>& displays) {
    json out = json::array();
    for (size_t i = 0; i < displays.size(); ++i) {
        const auto& d = displays[i];
        uint32_t w = d.width, h = d.height;
        if (auto r = display_rect(i)) {
            w = clamp_u32(r->width);
            h = clamp_u32(r->height);
        }
        out.push_back({{"name", d.display_name},
                       {"id", d.stable_id},
                       {"w", w},
                       {"h", h},
                       {"modes", modes_json(d)}});
    }
    return out;
}

json hello_display_list(const std::vector<DisplayInfo>& displays) {
    json out = json::array();
    for (const auto& d : displays)
        out.push_back({{"name", d.display_name},
                       {"id", d.stable_id},
                       {"w", d.width},
                       {"h", d.height},
                       {"modes", modes_json(d)}});
    return out;
}

std::optional<std::pair<std::string, size_t>> foreground_monitor() {
    auto handle = platform::display_platform()->foreground_monitor();
    if (!handle) return std::nullopt;
    auto list = list_displays();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].monitor_handle == *handle) return std::make_pair(list[i].stable_id, i);
    return std::nullopt;
}

bool set_display_resolution(size_t index, uint32_t width, uint32_t height) {
    auto run = platform::run_own_program(
        {"setres", std::to_string(index), std::to_string(width), std::to_string(height)});
    if (!run) {
        // Without a path of its own there is nothing to start.
        if (!run.error().is(ErrorKind::not_found))
            ZR_WARN(LOG, "setres subprocess failed to spawn: {}", run.error().text());
        return false;
    }
    int code = run->exit_code ? *run->exit_code : 128 + run->signal;
    if (code != 0) {
        ZR_WARN(LOG, "setres subprocess exited {}", "exit code: " + std::to_string(code));
        return false;
    }
    ZR_INFO(LOG, "setres subprocess set display {} -> {}x{}", index, width, height);
    return true;
}

void note_capture_started() {
    ++g_live_capturers;
}

void note_capture_stopped() {
    --g_live_capturers;
    std::lock_guard lk(g_stop_mu);
    g_last_capture_stop = std::chrono::steady_clock::now();
}

uint64_t live_capturers() {
    return g_live_capturers.load();
}

std::optional<std::chrono::steady_clock::time_point> last_capture_stop() {
    std::lock_guard lk(g_stop_mu);
    return g_last_capture_stop;
}

void reset_display_registry_for_tests() {
    {
        std::lock_guard lk(g_registry_mu);
        g_registry.reset();
    }
    {
        std::lock_guard lk(g_baseline_mu);
        g_baseline.reset();
    }
    {
        std::lock_guard lk(g_deferred_mu);
        g_deferred.reset();
    }
    std::lock_guard lk(g_stop_mu);
    g_last_capture_stop.reset();
    g_live_capturers = 0;
}

// "displays": two lines per display.
Result<> print_displays() {
    auto list = list_displays();
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& d = list[i];
        std::string modes;
        for (size_t m = 0; m < d.mode_list.size(); ++m)
            modes += (m ? ", " : "") + std::to_string(d.mode_list[m].first) + "x" +
                     std::to_string(d.mode_list[m].second);
        std::printf("[%zu] %s (id %u) current %ux%u\n    modes: %s\n", i, d.display_name.c_str(),
                    d.target_id, d.width, d.height, modes.c_str());
    }
    std::fflush(stdout);
    return {};
}

}  // namespace zr
