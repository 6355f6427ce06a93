#pragma once
// The agent's one logger. Call sites name a target ("zr_agent", "zr_agent::signaling") and a
// level; disabled events cost only the filter check.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zr::log {

enum class Level : int { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// True when the filter lets this target and level through. False before init_logging.
bool enabled(std::string_view target, Level level);

// Formats and writes one line to standard output and agent.log.
void emit(std::string_view target, Level level, std::string_view message);

}  // namespace zr::log

#define ZR_LOG(level, target, ...)                                                   \
    do {                                                                             \
        if (::zr::log::enabled((target), (level)))                                   \
            ::zr::log::emit((target), (level), ::fmt::format(__VA_ARGS__));          \
    } while (0)
#define ZR_ERROR(target, ...) ZR_LOG(::zr::log::Level::error, target, __VA_ARGS__)
#define ZR_WARN(target, ...) ZR_LOG(::zr::log::Level::warn, target, __VA_ARGS__)
#define ZR_INFO(target, ...) ZR_LOG(::zr::log::Level::info, target, __VA_ARGS__)
#define ZR_DEBUG(target, ...) ZR_LOG(::zr::log::Level::debug, target, __VA_ARGS__)
#define ZR_TRACE(target, ...) ZR_LOG(::zr::log::Level::trace, target, __VA_ARGS__)
