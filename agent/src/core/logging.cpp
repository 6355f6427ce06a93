#include "core/logging.hpp"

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
#include <mutex>
#include <thread>

#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "util/panic.hpp"
#include "util/thread_name.hpp"

namespace zr::log {
namespace {

// Lines waiting for the file writer; beyond this the file drops lines rather than block.
constexpr size_t FILE_QUEUE_LINES = 128000;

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

struct Logger {
    Filter filter;
    FileWriter* file = nullptr;
};

std::atomic<Logger*> g_logger{nullptr};
std::atomic<bool> g_init_started{false};
std::mutex g_stdout_mu;
std::terminate_handler g_previous_terminate = nullptr;

void write_stdout(std::string_view s) {
    std::lock_guard lk(g_stdout_mu);
    while (!s.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
    }
}

std::string panic_description(std::string_view message, const std::source_location& loc) {
    std::string d = fmt::format("panicked at {}:{}:{}", loc.file_name(), loc.line(), loc.column());
    if (!message.empty()) d += fmt::format(":\n{}", message);
    return d;
}

void on_terminate() {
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
    std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
    if (l->file) l->file->push(line);
    write_stdout(line);
}

void flush(std::chrono::milliseconds timeout) {
    Logger* l = g_logger.load(std::memory_order_acquire);
    if (l && l->file) l->file->flush(timeout);
}

void init_logging() {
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

    (void)ensure_config_dir();
    auto path = config_dir() / "agent.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "failed to initialise the log file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        std::fflush(stderr);
        std::_Exit(1);
    }

    // Lives until the process ends, like the writer thread.
    auto* logger = new Logger{std::move(filter), new FileWriter(fd)};
    g_logger.store(logger, std::memory_order_release);

    g_previous_terminate = std::set_terminate(on_terminate);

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
