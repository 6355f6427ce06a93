#include "core/logging.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

// Minimal logger: the full filter, agent.log writer and banner arrive with init_logging.
namespace zr::log {
namespace {
std::atomic<bool> g_enabled{false};
}

bool enabled(std::string_view, Level) { return g_enabled.load(std::memory_order_relaxed); }

void emit(std::string_view target, Level level, std::string_view message) {
    static const char* names[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
    std::string line = fmt::format("{} {}: {}\n", names[static_cast<int>(level)], target, message);
    (void)!::write(1, line.data(), line.size());
}

}  // namespace zr::log
