#include "session/receipt.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "util/env.hpp"

namespace zr {
namespace {

// Writes the whole buffer, repeating interrupted and partial writes; other errors end it.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

std::optional<uint64_t> parse_count(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

constexpr std::string_view REPEAT_MARK = " \xC3\x97";  // " ×"

// "2025-03-04 14:07", the local time of `t`.
std::string local_minute(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    if (!::localtime_r(&secs, &tm)) return "(time unknown)";
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// The last part of a path, one line of plain text: a name cannot add lines to the receipt.
std::string shown_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1)
        path.remove_prefix(slash + 1);
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        auto c = static_cast<unsigned char>(path[i]);
        auto at = [&](size_t k) {
            return i + k < path.size() ? static_cast<unsigned char>(path[i + k]) : 0;
        };
        if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
            out += '?';
            ++i;
        } else if (c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) {
            out += '?';
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string receipt_copied_from_line(std::string_view name) {
    return fmt::format("Copied \u201c{}\u201d from this computer.", shown_name(name));
}

std::string receipt_copied_to_line(std::string_view name) {
    return fmt::format("Copied \u201c{}\u201d to this computer.", shown_name(name));
}

std::string_view receipt_header() {
    return "What happened on this computer, written by Vemto as it happened.\n"
           "\n"
           "This file is yours and lives only on this machine. It lists what was\n"
           "done during each remote session \xE2\x80\x94 never what was seen or typed.\n";
}

std::string receipt_paragraph(const SessionReceipt& r, std::chrono::system_clock::time_point now) {
    int64_t secs = 0;
    if (now > r.start)
        secs = std::chrono::duration_cast<std::chrono::seconds>(now - r.start).count();
    std::string duration =
        secs / 60 >= 1 ? fmt::format("{} min", secs / 60) : fmt::format("{} sec", secs);
    std::string out = fmt::format("\n{}\n  Someone connected to this computer for {}.\n",
                                  local_minute(r.start), duration);
    if (r.lines.empty()) {
        out += "  They viewed the screen. Nothing was changed, copied or moved.\n";
    } else {
        for (const auto& l : r.lines) out += fmt::format("  {}\n", l);
    }
    return out;
}

std::filesystem::path receipt_folder() {
    auto home = env_raw("HOME");
    std::filesystem::path base = home ? std::filesystem::path(*home) : std::filesystem::path("/");
    std::error_code ec;
    auto docs = base / "Documents";
    if (std::filesystem::is_directory(docs, ec)) return docs;
    return base;
}

void ReceiptLog::open(const std::string& session_id, std::chrono::system_clock::time_point now) {
    std::lock_guard lk(mu_);
    records_[session_id] = SessionReceipt{now, {}};
}

void ReceiptLog::add_line(const std::string& session_id, std::string_view line) {
    std::lock_guard lk(mu_);
    auto it = records_.find(session_id);
    if (it == records_.end()) return;
    auto& lines = it->second.lines;
    if (!lines.empty() && std::string_view(lines.back()).starts_with(line)) {
        std::string_view last = lines.back();
        auto pos = last.rfind(REPEAT_MARK);
        std::string_view tail =
            pos == std::string_view::npos ? last : last.substr(pos + REPEAT_MARK.size());
        auto n = parse_count(tail);
        uint64_t count = n ? *n + 1 : 2;
        lines.back() = fmt::format("{}{}{}", line, REPEAT_MARK, count);
        return;
    }
    lines.emplace_back(line);
}

void ReceiptLog::close(const std::string& session_id, const std::filesystem::path& folder,
                       std::chrono::system_clock::time_point now) {
    SessionReceipt rec;
    {
        std::lock_guard lk(mu_);
        auto it = records_.find(session_id);
        if (it == records_.end()) return;
        rec = std::move(it->second);
        records_.erase(it);
    }
    std::string paragraph = receipt_paragraph(rec, now);
    auto path = folder / std::string(RECEIPT_FILE_NAME);
    // Two sessions ending together on a new file must not both write the header.
    static std::mutex file_mu;
    std::lock_guard flk(file_mu);
    // Private to the user, and never written through a link someone else placed there.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size == 0) write_all(fd, receipt_header());
    write_all(fd, paragraph);
    ::close(fd);
}

bool ReceiptLog::has(const std::string& session_id) const {
    std::lock_guard lk(mu_);
    return records_.contains(session_id);
}

void ReceiptLog::discard(const std::string& session_id) {
    std::lock_guard lk(mu_);
    records_.erase(session_id);
}

ReceiptLog& receipt_log() {
    static ReceiptLog log;
    return log;
}

void open_session_receipt(const std::string& session_id) {
    receipt_log().open(session_id);
}

void add_receipt_line(const std::string& session_id, std::string_view line) {
    receipt_log().add_line(session_id, line);
}

void close_session_receipt(const std::string& session_id) {
    receipt_log().close(session_id, receipt_folder());
}

}  // namespace zr
