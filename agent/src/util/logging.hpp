#pragma once
// The agent's one logger. Call sites name a target ("zr_agent", "zr_agent::signaling") and a
// level; disabled events cost only the filter check. Every enabled event becomes one line on
// standard output and in agent.log:
//   2026-01-02T03:04:05.123456Z  INFO zr_agent::signaling: message
// Control characters inside the target and the message are escaped (\n, \r, \t, \x1b, ...),
// so a line can never be split or look like a bridge line for the desktop app.
//
// Filter: the variable SPDLOG_LEVEL, a comma-separated list of `target=level` directives and
// at most one lone `level` for every target; levels are off, error, warn, info, debug, trace.
// A directive covers its target and every path below it ("a" covers "a::b"); the most
// specific directive decides; a target no directive covers is not logged.
//
// The WebRTC stack (GStreamer) logs under these targets; `gst_category_target` maps a
// GStreamer debug category onto them and the bridge then calls `emit`:
//   webrtc                peer connection, transceivers, data channels, SRTP (default info)
//   webrtc::ice           ICE, libnice                                       (default info)
//   webrtc::mdns          mDNS candidates                                   (default error)
//   webrtc::dtls          DTLS                                               (default warn)
//   webrtc::sctp          SCTP                                               (default warn)
//   webrtc::turn          TURN client                                         (default off)
//   webrtc::rtp_feedback  retransmission, sender and receiver reports         (default off)
//   gst::<category>       every other GStreamer category                      (default off)
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace zr::log {

enum class Level : int { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// True when the filter lets this target and level through. False before init_logging.
bool enabled(std::string_view target, Level level);

// Formats and writes one line to standard output and agent.log.
void emit(std::string_view target, Level level, std::string_view message);

// Starts the logger (filter, agent.log in `folder`, panic hook) and logs the banner. Once per
// process; when agent.log cannot be opened the process ends with status 1.
void init_logging(const std::filesystem::path& folder);

// Waits up to `timeout` until the lines queued for agent.log are written.
void flush(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// Invariant failure: logs "PANIC at file:line: ...", reports on standard error, then throws
// `zr::Panic`, which ends the task or job it happened in.
[[noreturn]] void panic(std::string_view message,
                        std::source_location loc = std::source_location::current());

class Filter {
  public:
    struct Directive {
        std::string target;          // empty: every target
        std::optional<Level> level;  // nullopt: off
    };

    // Unparsable directives are skipped and listed in `skipped` when given.
    static Filter parse(std::string_view text, std::vector<std::string>* skipped = nullptr);
    static Filter defaults();

    bool enabled(std::string_view target, Level level) const;
    // The most detailed level logged for `target`; nullopt when nothing is.
    std::optional<Level> max_level(std::string_view target) const;

  private:
    std::vector<Directive> directives_;
};

// The filter used when SPDLOG_LEVEL is not set.
inline constexpr std::string_view DEFAULT_FILTER =
    "zr_agent=debug,webrtc=info,webrtc::ice=info,webrtc::mdns=error,webrtc::dtls=warn,"
    "webrtc::sctp=warn,webrtc::turn=off,webrtc::rtp_feedback=off";

// The filter of this process; the default filter before init_logging.
const Filter& active_filter();

// One log line, ended by a line feed.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message);

// Escapes C0 controls, DEL and C1 controls; everything else is kept as it is.
std::string escape_controls(std::string_view text);

// Target for a GStreamer debug category name (see the table above).
std::string gst_category_target(std::string_view category);

// GStreamer debug level (1 error .. 7 trace) to ours; nullopt for none.
std::optional<Level> level_from_gst(int gst_level);

}  // namespace zr::log

#define ZR_LOG(level, target, ...)                                          \
    do {                                                                    \
        if (::zr::log::enabled((target), (level)))                          \
            ::zr::log::emit((target), (level), ::fmt::format(__VA_ARGS__)); \
    } while (0)
#define ZR_ERROR(target, ...) ZR_LOG(::zr::log::Level::error, target, __VA_ARGS__)
#define ZR_WARN(target, ...) ZR_LOG(::zr::log::Level::warn, target, __VA_ARGS__)
#define ZR_INFO(target, ...) ZR_LOG(::zr::log::Level::info, target, __VA_ARGS__)
#define ZR_DEBUG(target, ...) ZR_LOG(::zr::log::Level::debug, target, __VA_ARGS__)
#define ZR_TRACE(target, ...) ZR_LOG(::zr::log::Level::trace, target, __VA_ARGS__)
