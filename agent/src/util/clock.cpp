#include "util/clock.hpp"

#include <chrono>
#include <limits>

namespace zr {

uint64_t process_clock_ms() {
    static const auto origin = std::chrono::steady_clock::now();
    auto d = std::chrono::steady_clock::now() - origin;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uint64_t unix_time_ms() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    if (ms < 0) return 0;
    return static_cast<uint64_t>(ms);
}

}  // namespace zr
