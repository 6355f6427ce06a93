#include "util/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "util/build_info.hpp"
#include "util/env.hpp"
#include "util/panic.hpp"
#include "util/stdout_lines.hpp"
#include "util/thread_name.hpp"

namespace zr::log {
namespace {

// Lines waiting for the file writer; beyond this the file drops lines rather than block.
constexpr size_t FILE_QUEUE_LINES = 128000;
// Longest message kept in one line: a peer's 10 MB text must not become a 10 MB line.
constexpr size_t MESSAGE_CAP = 8 * 1024;
// Log lines waiting for standard output; beyond this they are dropped rather than held.
constexpr size_t STDOUT_QUEUE_BYTES = 1024 * 1024;
// A write to standard output blocked this long means its reader has stopped: log lines are
// dropped from then on (bridge lines keep waiting), and no caller waits longer for its line.
constexpr auto STDOUT_STALL = std::chrono::milliseconds(250);
// A run of equal lines is summed up once it has been quiet this long (or another line comes);
// an equal line that comes later than this after the previous one is written again.
constexpr auto REPEAT_QUIET = std::chrono::seconds(1);

constexpr std::string_view FILTER_VARIABLE = "SPDLOG_LEVEL";

const char* level_name(Level level) {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return " WARN";
        case Level::info:
            return " INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
    }
    return "?????";
}

std::optional<std::optional<Level>> parse_level(std::string_view text) {
    std::string s(text);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "off") return std::optional<Level>();
    if (s == "error") return Level::error;
    if (s == "warn" || s == "warning") return Level::warn;
    if (s == "info") return Level::info;
    if (s == "debug") return Level::debug;
    if (s == "trace") return Level::trace;
    return std::nullopt;
}

bool is_target_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
}

// "a" covers "a" and "a::...".
bool covers(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

class FileWriter {
  public:
    explicit FileWriter(int fd) : fd_(fd) {
        std::thread([this] {
            name_this_thread("zr-log");
            run();
        }).detach();
    }

    void push(std::string line) {
        {
            std::lock_guard lk(mu_);
            if (queue_.size() >= FILE_QUEUE_LINES) return;
            queue_.push_back(std::move(line));
        }
        cv_.notify_one();
    }

    void flush(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        idle_cv_.wait_for(lk, timeout, [&] { return queue_.empty() && !writing_; });
    }

  private:
    void run() {
        for (;;) {
            std::string line;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return !queue_.empty(); });
                line = std::move(queue_.front());
                queue_.pop_front();
                writing_ = true;
            }
            write_all(line);
            {
                std::lock_guard lk(mu_);
                writing_ = false;
            }
            idle_cv_.notify_all();
        }
    }

    void write_all(std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::write(fd_, s.data(), s.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the line is lost; logging goes on
            s.remove_prefix(static_cast<size_t>(n));
        }
    }

    int fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<std::string> queue_;
    bool writing_ = false;
};

void write_fd_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
    }
}

// The one writer of standard output: log lines and bridge lines leave in the order they came,
// each whole, from one thread, so a reader that stops reading holds up only that thread.
class StdoutWriter {
  public:
    StdoutWriter() {
        std::thread([this] {
            name_this_thread("zr-stdout");
            run();
        }).detach();
    }

    // Called about once a second while the writer is idle.
    void set_idle_hook(std::function<void()> hook) {
        std::lock_guard lk(mu_);
        idle_hook_ = std::move(hook);
    }

    // Waits until the line is out or STDOUT_STALL passed; dropped (and counted) at once while
    // the output is stalled or the queue is full.
    void log_line(std::string line, bool wait) {
        std::unique_lock lk(mu_);
        auto now = std::chrono::steady_clock::now();
        bool stalled = writing_ && now - write_started_ >= STDOUT_STALL;
        if (stalled || queued_bytes_ + line.size() > STDOUT_QUEUE_BYTES) {
            ++dropped_;
            return;
        }
        uint64_t seq = enqueue(std::move(line), lk);
        if (wait) done_cv_.wait_for(lk, STDOUT_STALL, [&] { return written_ >= seq; });
    }

    // Never dropped; the caller does not wait.
    void bridge_line(std::string line) {
        std::unique_lock lk(mu_);
        enqueue(std::move(line), lk);
    }

    void flush(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        done_cv_.wait_for(lk, timeout, [&] { return queue_.empty() && !writing_; });
    }

  private:
    uint64_t enqueue(std::string line, std::unique_lock<std::mutex>&) {
        queued_bytes_ += line.size();
        queue_.push_back(std::move(line));
        cv_.notify_one();
        return ++pushed_;
    }

    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (!cv_.wait_for(lk, REPEAT_QUIET, [&] { return !queue_.empty(); })) {
                auto hook = idle_hook_;
                lk.unlock();
                if (hook) hook();
                lk.lock();
                continue;
            }
            std::string line = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= line.size();
            writing_ = true;
            write_started_ = std::chrono::steady_clock::now();
            lk.unlock();
            write_fd_all(STDOUT_FILENO, line);
            lk.lock();
            writing_ = false;
            ++written_;
            if (queue_.empty() && dropped_ > 0) {
                auto note = format_line(
                    std::chrono::system_clock::now(), Level::warn, "zr_agent",
                    fmt::format("{} log lines were not written here while standard output was not "
                                "read (agent.log has them)",
                                dropped_));
                dropped_ = 0;
                queued_bytes_ += note.size();
                queue_.push_back(std::move(note));
                ++pushed_;
            }
            done_cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::string> queue_;
    size_t queued_bytes_ = 0;
    uint64_t pushed_ = 0;
    uint64_t written_ = 0;
    uint64_t dropped_ = 0;
    bool writing_ = false;
    std::chrono::steady_clock::time_point write_started_;
    std::function<void()> idle_hook_;
};

StdoutWriter& stdout_writer() {
    // Lives until the process ends, like its thread.
    static auto* w = new StdoutWriter();
    return *w;
}

// The last line written and how often it came again since.
struct Repeats {
    std::mutex mu;
    std::string target;
    Level level = Level::info;
    std::string message;
    uint64_t count = 0;
    std::chrono::steady_clock::time_point last;
};

struct Logger {
    Filter filter;
    FileWriter* file = nullptr;
    Repeats repeats;
};

std::atomic<Logger*> g_logger{nullptr};
std::atomic<bool> g_init_started{false};
std::terminate_handler g_previous_terminate = nullptr;

// `wait`: false on the standard-output thread itself. Callers do not wait for the terminal
// either: a GStreamer thread logging under its own locks must not sit behind a slow reader.
void write_line(Logger& l, const std::string& line, bool wait = false) {
    if (l.file) l.file->push(line);
    stdout_writer().log_line(line, wait);
}

std::string repeat_note(const Repeats& r) {
    return format_line(std::chrono::system_clock::now(), r.level, r.target,
                       r.count == 1 ? std::string("\u2026 repeated once")
                                    : fmt::format("\u2026 repeated {} times", r.count));
}

// Writes the summary of a finished run of equal lines; `r.mu` held.
void close_run(Logger& l, Repeats& r, bool wait = false) {
    if (r.count == 0) return;
    write_line(l, repeat_note(r), wait);
    r.count = 0;
}

void close_quiet_run() {
    Logger* l = g_logger.load(std::memory_order_acquire);
    if (!l) return;
    // A line being written holds the lock while it waits for this very thread: skip this round.
    std::unique_lock lk(l->repeats.mu, std::try_to_lock);
    if (lk && std::chrono::steady_clock::now() - l->repeats.last >= REPEAT_QUIET)
        close_run(*l, l->repeats, false);
}

// Cuts at a character boundary and says how much went.
std::string_view capped(std::string_view message, std::string& storage) {
    if (message.size() <= MESSAGE_CAP) return message;
    size_t keep = MESSAGE_CAP;
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
    storage =
        fmt::format("{} \u2026 ({} bytes cut)", message.substr(0, keep), message.size() - keep);
    return storage;
}

std::string panic_description(std::string_view message, const std::source_location& loc) {
    std::string d = fmt::format("panicked at {}:{}:{}", loc.file_name(), loc.line(), loc.column());
    if (!message.empty()) d += fmt::format(":\n{}", message);
    return d;
}

void panic_hook() {
    // A zr::Panic was logged when it was raised; anything else is logged here.
    {
        std::string what = "uncaught exception";
        if (auto e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const Panic&) {
                what.clear();
            } catch (const std::exception& ex) {
                what = fmt::format("uncaught exception: {}", ex.what());
            } catch (...) {
            }
        } else {
            what = "terminate called";
        }
        if (!what.empty() && enabled("zr_agent", Level::error))
            emit("zr_agent", Level::error, fmt::format("PANIC at unknown: {}", what));
    }
    flush(std::chrono::milliseconds(500));
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

}  // namespace

Filter Filter::parse(std::string_view text, std::vector<std::string>* skipped) {
    Filter f;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view item = text.substr(pos, comma - pos);
        pos = comma + 1;
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front())))
            item.remove_prefix(1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back())))
            item.remove_suffix(1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        Directive d;
        bool ok;
        if (eq == std::string_view::npos) {
            auto lvl = parse_level(item);
            ok = lvl.has_value();
            if (ok) d.level = *lvl;
        } else {
            std::string_view target = item.substr(0, eq);
            auto lvl = parse_level(item.substr(eq + 1));
            ok = lvl.has_value() && !target.empty();
            for (char c : target) ok = ok && is_target_char(c);
            if (ok) {
                d.target = std::string(target);
                d.level = *lvl;
            }
        }
        if (!ok) {
            if (skipped) skipped->emplace_back(item);
            continue;
        }
        // A later directive for the same target replaces the earlier one.
        std::erase_if(f.directives_, [&](const Directive& o) { return o.target == d.target; });
        f.directives_.push_back(std::move(d));
    }
    return f;
}

Filter Filter::defaults() {
    return parse(DEFAULT_FILTER);
}

std::optional<Level> Filter::max_level(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_)
        if (covers(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
    if (!best) return std::nullopt;
    return best->level;
}

bool Filter::enabled(std::string_view target, Level level) const {
    auto max = max_level(target);
    return max && static_cast<int>(level) <= static_cast<int>(*max);
}

const Filter& active_filter() {
    static const Filter defaults = Filter::defaults();
    Logger* l = g_logger.load(std::memory_order_acquire);
    return l ? l->filter : defaults;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // Line and paragraph separators end a line for some readers.
            out +=
                fmt::format("\\u{{{:x}}}", 0x2000 + static_cast<unsigned char>(text[i + 2]) - 0x80);
            i += 2;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls (U+0080..U+009F); some terminals act on them.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message) {
    using namespace std::chrono;
    auto since = when.time_since_epoch();
    auto secs = floor<seconds>(since);
    auto micros = duration_cast<microseconds>(since - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                       level_name(level), escape_controls(target), escape_controls(message));
}

bool enabled(std::string_view target, Level level) {
    Logger* l = g_logger.load(std::memory_order_acquire);
    return l && l->filter.enabled(target, level);
}

void emit(std::string_view target, Level level, std::string_view message) {
    Logger* l = g_logger.load(std::memory_order_acquire);
    if (!l) return;
    std::string cut;
    std::string text = redact_url_credentials(capped(message, cut));
    Repeats& r = l->repeats;
    std::lock_guard lk(r.mu);
    auto now = std::chrono::steady_clock::now();
    if (r.level == level && r.target == target && r.message == text &&
        now - r.last < REPEAT_QUIET) {
        ++r.count;
        r.last = now;
        return;
    }
    close_run(*l, r);
    r.level = level;
    r.target = std::string(target);
    r.message = text;
    r.last = now;
    write_line(*l, format_line(std::chrono::system_clock::now(), level, target, text));
}

void flush(std::chrono::milliseconds timeout) {
    Logger* l = g_logger.load(std::memory_order_acquire);
    if (l) {
        std::lock_guard lk(l->repeats.mu);
        close_run(*l, l->repeats);
    }
    auto until = std::chrono::steady_clock::now() + timeout;
    if (l && l->file) l->file->flush(timeout);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    stdout_writer().flush(std::max(left, std::chrono::milliseconds(0)));
}

Result<> write_bridge_line(std::string_view line) {
    if (!bridge_payload_ok(line)) {
        ZR_ERROR("zr_agent",
                 "refusing a line for the desktop app that holds a line break or control "
                 "character: {}",
                 line);
        return fail("a line for the desktop app holds a line break or control character");
    }
    stdout_writer().bridge_line(std::string(line) + "\n");
    return {};
}

void write_console_text(std::string text) {
    stdout_writer().bridge_line(std::move(text));
}

bool bridge_payload_ok(std::string_view line) {
    for (size_t i = 0; i < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) return false;
        auto next = [&](size_t k) {
            return i + k < line.size() ? static_cast<unsigned char>(line[i + k]) : 0;
        };
        if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return false;
        if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return false;
    }
    return true;
}

std::string redact_url_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t scheme_end = text.find("://", pos);
        if (scheme_end == std::string_view::npos) break;
        size_t start = scheme_end + 3;
        size_t end = start;
        while (end < text.size() && !std::strchr("/?#\"' <>\t\r\n", text[end])) ++end;
        size_t at = text.substr(start, end - start).rfind('@');
        out.append(text.substr(pos, start - pos));
        if (at != std::string_view::npos) {
            out += "***";
            out.append(text.substr(start + at, end - start - at));
        } else {
            out.append(text.substr(start, end - start));
        }
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

void init_logging(const std::filesystem::path& folder) {
    if (g_init_started.exchange(true)) panic("init_logging called twice");

    std::vector<std::string> skipped;
    Filter filter;
    if (auto v = env_var(std::string(FILTER_VARIABLE).c_str()))
        filter = Filter::parse(*v, &skipped);
    else
        filter = Filter::defaults();
    for (const auto& s : skipped)
        std::fprintf(stderr, "ignoring invalid log directive '%s' in %s\n", s.c_str(),
                     FILTER_VARIABLE.data());

    auto path = folder / "agent.log";
    // Private to the user, and never written through a link someone else placed there.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "failed to initialise the log file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        std::fflush(stderr);
        std::_Exit(1);
    }

    // Lives until the process ends, like the writer thread.
    auto* logger = new Logger{std::move(filter), new FileWriter(fd), {}};
    g_logger.store(logger, std::memory_order_release);
    stdout_writer().set_idle_hook(&close_quiet_run);

    g_previous_terminate = std::set_terminate(panic_hook);

    std::string version = app_version();
    std::string build = app_build();
    ZR_INFO("zr_agent", "=== zr-agent {} (build {}, commit {}) starting (pid {}) ===",
            version.empty() ? "version unknown" : version, build.empty() ? "unknown" : build,
            git_commit(), ::getpid());
}

void panic(std::string_view message, std::source_location loc) {
    std::string description = panic_description(message, loc);
    if (enabled("zr_agent", Level::error))
        emit("zr_agent", Level::error,
             fmt::format("PANIC at {}:{}: {}", loc.file_name(), loc.line(), description));
    // The platform's own report, as it would print without the hook.
    std::string report = fmt::format(
        "thread '{}' {}\n", std::hash<std::thread::id>{}(std::this_thread::get_id()), description);
    (void)!::write(STDERR_FILENO, report.data(), report.size());
    throw Panic(description);
}

std::string gst_category_target(std::string_view category) {
    auto has = [&](std::string_view s) { return category.find(s) != std::string_view::npos; };
    if (has("mdns")) return "webrtc::mdns";
    if (has("turn")) return "webrtc::turn";
    if (has("dtls")) return "webrtc::dtls";
    if (has("sctp")) return "webrtc::sctp";
    if (has("nice") || has("webrtcice") || category == "ice") return "webrtc::ice";
    if (has("rtx") || has("rtcp") || category == "rtpsession" || category == "rtpstorage")
        return "webrtc::rtp_feedback";
    if (category.starts_with("webrtc") || has("srtp") || category == "rtpbin")
        return "webrtc::" + std::string(category);
    return "gst::" + std::string(category);
}

std::optional<Level> level_from_gst(int gst_level) {
    switch (gst_level) {
        case 1:
            return Level::error;
        case 2:
            return Level::warn;
        case 3:  // FIXME
        case 4:
            return Level::info;
        case 5:
            return Level::debug;
        case 6:  // LOG
        case 7:
            return Level::trace;
        default:
            if (gst_level > 7) return Level::trace;
            return std::nullopt;
    }
}

}  // namespace zr::log

namespace zr {

void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    log::flush();
    std::_Exit(status);
}

}  // namespace zr
