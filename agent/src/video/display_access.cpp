#include "video/display_access.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "core/logging.hpp"
#include "platform/capture.hpp"

extern char** environ;

namespace zr {

namespace {

constexpr const char* LOG = "zr_agent::video";

std::mutex access_mu;
std::optional<DisplayAccess> test_access;

std::mutex stop_mu;
std::optional<std::chrono::steady_clock::time_point> last_stop;

std::vector<uint64_t> system_monitor_handles() {
    std::vector<uint64_t> out;
    auto targets = platform::system_screen_capture()->display_targets();
    if (!targets) return out;
    for (const auto& t : *targets) out.push_back(t.monitor_handle);
    return out;
}

std::optional<DisplayRect> system_display_rect(uint64_t index) {
    auto targets = platform::system_screen_capture()->display_targets();
    if (!targets || index >= targets->size()) return std::nullopt;
    const auto& t = (*targets)[index];
    return DisplayRect{t.x, t.y, t.width, t.height};
}

// The agent runs itself with "setres" to change a display mode and trusts only status 0.
bool system_set_display_resolution(uint64_t index, uint32_t width, uint32_t height) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        ZR_WARN(LOG, "setres subprocess failed to spawn: {}", "own executable not found");
        return false;
    }
    self[n] = 0;
    std::string a1 = std::to_string(index), a2 = std::to_string(width), a3 = std::to_string(height);
    char setres[] = "setres";
    char* argv[] = {self, setres, a1.data(), a2.data(), a3.data(), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, self, nullptr, nullptr, argv, environ);
    if (rc != 0) {
        ZR_WARN(LOG, "setres subprocess failed to spawn: {}", std::strerror(rc));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ZR_INFO(LOG, "setres subprocess set display {} -> {}x{}", index, width, height);
        return true;
    }
    ZR_WARN(LOG, "setres subprocess exited {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return false;
}

}  // namespace

DisplayAccess display_access() {
    {
        std::lock_guard lk(access_mu);
        if (test_access) return *test_access;
    }
    return {system_monitor_handles, system_display_rect, system_set_display_resolution};
}

void set_display_access_for_tests(std::optional<DisplayAccess> access) {
    std::lock_guard lk(access_mu);
    test_access = std::move(access);
}

std::atomic<uint64_t>& live_capturers() {
    static std::atomic<uint64_t> n{0};
    return n;
}

void note_capture_stop() {
    std::lock_guard lk(stop_mu);
    last_stop = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> last_capture_stop() {
    std::lock_guard lk(stop_mu);
    return last_stop;
}

}  // namespace zr
