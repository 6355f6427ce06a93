#include "fleet/fleet_status.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <vector>

#include "control/printing.hpp"
#include "core/config.hpp"
#include "files/paths.hpp"
#include "fleet/dir_entries.hpp"
#include "fleet/file_text.hpp"
#include "fleet/fleet_dispatcher.hpp"
#include "platform/desktop_activity.hpp"

namespace zr::fleet {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t MAX_BATTERY_PERCENT = 100;

std::string read_text(const fs::path& p) {
    return read_whole(p).value_or(std::string());
}

std::string first_line(const fs::path& p) {
    std::string s = read_text(p);
    return s.substr(0, s.find('\n'));
}

std::optional<uint64_t> decimal(std::string_view s) {
    uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

uint64_t uptime_secs() {
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec);
}

json disk_of(const fs::path& folder) {
    struct statvfs v {};
    if (::statvfs(folder.c_str(), &v) != 0) return json{{"freeBytes", 0}, {"totalBytes", 0}};
    return json{{"freeBytes", static_cast<uint64_t>(v.f_bavail) * v.f_frsize},
                {"totalBytes", static_cast<uint64_t>(v.f_blocks) * v.f_frsize}};
}

// One os-release value: unquoted, with the shell escapes of a double-quoted value undone.
std::string os_release_value(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        bool double_quoted = v.front() == '"';
        v = v.substr(1, v.size() - 2);
        if (!double_quoted) return std::string(v);
    }
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

std::string os_release() {
    if (auto text = read_whole("/etc/os-release")) return *text;
    return read_text("/usr/lib/os-release");
}

std::string kernel_release() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.release;
}

}  // namespace

std::string os_text(std::string_view release_file, std::string_view kernel) {
    std::string name = "Linux", version;
    for (size_t at = 0; at < release_file.size();) {
        size_t eol = release_file.find('\n', at);
        std::string_view line =
            release_file.substr(at, eol == std::string_view::npos ? eol : eol - at);
        at = eol == std::string_view::npos ? release_file.size() : eol + 1;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = line.substr(0, eq);
        std::string value = os_release_value(line.substr(eq + 1));
        if (key == "NAME" && !value.empty()) name = value;
        if (key == "VERSION_ID") version = value;
    }
    std::string text = files::lossy_text(version.empty() ? name : name + " " + version);
    if (!kernel.empty()) text += " (kernel " + files::lossy_text(std::string(kernel)) + ")";
    return text;
}

json battery_status(const std::string& dir) {
    std::optional<uint64_t> percent;
    std::string battery_state;
    bool mains_seen = false, mains_online = false;
    DirReader reader(dir);
    while (auto e = reader.next()) {
        fs::path supply = fs::path(dir) / e->name;
        std::string type = first_line(supply / "type");
        if (type == "Battery" && !percent) {
            percent = decimal(first_line(supply / "capacity"));
            battery_state = first_line(supply / "status");
        } else if (type == "Mains" || type == "USB") {
            mains_seen = true;
            mains_online = mains_online || first_line(supply / "online") == "1";
        }
    }
    if (!percent || *percent > MAX_BATTERY_PERCENT) return nullptr;
    bool charging =
        mains_seen ? mains_online : (battery_state == "Charging" || battery_state == "Full");
    return json{{"charging", charging}, {"percent", *percent}};
}

std::string memory_text(uint64_t kib) {
    std::string digits = std::to_string(kib);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out + " K";
}

std::string program_stem(std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return files::lossy_text(name);
    return files::lossy_text(name.substr(0, dot));
}

json fleet_stats(const json&) {
    auto config = load_agent_config();
    std::string front;
    if (auto pid = platform::foreground_process_id()) {
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
        if (!ec) front = program_stem(exe.native());
    }
    return json{{"battery", battery_status("/sys/class/power_supply")},
                {"disk", disk_of(fleet_home_dir())},
                {"frontApp", front},
                {"host", config ? config->name : std::string()},
                {"idleSecs", platform::input_idle_millis().value_or(0) / 1000},
                {"os", os_text(os_release(), kernel_release())},
                {"uptimeSecs", uptime_secs()}};
}

json fleet_ps(const json&) {
    const uint64_t page_kib = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
    json procs = json::array();
    std::vector<std::pair<uint64_t, json>> rows;
    DirReader proc("/proc");
    while (auto e = proc.next()) {
        auto pid = decimal(e->name);
        if (!pid || !e->dir) continue;
        fs::path dir = fs::path("/proc") / e->name;
        std::string name = first_line(dir / "comm");
        if (name.empty()) continue;  // gone meanwhile
        std::string statm = read_text(dir / "statm");
        auto sp = statm.find(' ');
        uint64_t resident = 0;
        if (sp != std::string::npos) {
            auto rest = std::string_view(statm).substr(sp + 1);
            resident = decimal(rest.substr(0, rest.find(' '))).value_or(0);
        }
        rows.emplace_back(*pid, json{{"cpu", nullptr},
                                     {"mem", memory_text(resident * page_kib)},
                                     {"name", name},
                                     {"pid", *pid}});
    }
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& r : rows) procs.push_back(std::move(r.second));
    return json{{"procs", std::move(procs)}};
}

json fleet_printers(const json&) {
    return json{{"printers", printers_json(list_printers())}};
}

}  // namespace zr::fleet
