// "open": a web link in the default browser, or a received document in its program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <memory>

#include "files/paths.hpp"
#include "fleet/fleet_args.hpp"
#include "fleet/fleet_dispatcher.hpp"
#include "fleet/receipts.hpp"
#include "fleet/side_effects.hpp"
#include "platform/process_runner.hpp"
#include "util/logging.hpp"

namespace zr::fleet {
namespace {

constexpr const char* LOG = "zr_agent::fleet";
// xdg-open normally hands over and ends at once; one still running after this counts as opened.
constexpr auto OPENER_WAIT = std::chrono::seconds(10);

// Documents, pictures, sound and video: types whose programs show content rather than run it.
constexpr std::array<std::string_view, 40> OPENABLE = {
    "pdf",  "txt",  "md",   "rtf",  "csv",  "odt",  "ods",  "odp", "odg",  "doc",
    "docx", "xls",  "xlsx", "ppt",  "pptx", "epub", "png",  "jpg", "jpeg", "gif",
    "bmp",  "webp", "tif",  "tiff", "heic", "mp3",  "wav",  "ogg", "oga",  "flac",
    "m4a",  "aac",  "opus", "mp4",  "m4v",  "mkv",  "webm", "mov", "avi",  "ogv"};

// How far leading blanks are skipped to find the first text.
constexpr size_t JUDGED_HEAD_BYTES = 4096;
// Desktops' type sniffers find launcher headers and interpreter paths anywhere in the first
// 32 bytes, not only at the start.
constexpr size_t SNIFFED_BYTES = 32;
constexpr std::array<std::string_view, 5> LAUNCHER_HEADERS = {"[Desktop Entry]", "[Desktop Action",
                                                              "[KDE Desktop Entry]",
                                                              "# Config File", "# KDE Config File"};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// True for a head that a program loader, a shell or a desktop's launcher would treat as
// something to run, whatever the file's name says: an executable's magic number at the start;
// an interpreter line or a launcher header as the first text after blanks and a byte-order
// mark, or a launcher header or interpreter path where type sniffers look; a head of nothing
// but blanks, whose first text was not seen.
bool head_looks_runnable(std::string_view h, bool whole_file) {
    if (h.starts_with("\x7f"
                      "ELF") ||
        h.starts_with("MZ"))
        return true;
    std::string_view lead = h;
    if (lead.starts_with("\xEF\xBB\xBF")) lead.remove_prefix(3);
    while (!lead.empty() && is_blank(lead.front())) lead.remove_prefix(1);
    if (lead.empty() && !whole_file) return true;
    if (lead.starts_with("#!")) return true;
    auto sniffed = [&](std::string_view what) {
        return h.substr(0, SNIFFED_BYTES + what.size()).find(what) != std::string_view::npos;
    };
    for (auto header : LAUNCHER_HEADERS)
        if (lead.starts_with(header) || sniffed(header)) return true;
    return sniffed("/bin/");
}

bool looks_runnable(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    std::string head(JUDGED_HEAD_BYTES, '\0');
    size_t got = 0;
    while (got < head.size()) {
        ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return true;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    bool whole = got < head.size();
    head.resize(got);
    return head_looks_runnable(head, whole);
}

// Hands the target to the desktop's opener.
bool shell_open(const std::string& target) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    auto started = platform::process_runner()->start(
        {"xdg-open", target}, [done](platform::ProcessExit e) { done->set_value(e.success()); });
    if (!started) {
        ZR_WARN(LOG, "open: xdg-open could not start: {}", started.error().text());
        return false;
    }
    if (result.wait_for(OPENER_WAIT) != std::future_status::ready) return true;
    return result.get();
}

json open_link(const std::string& url) {
    std::string link = files::trim_white_space(url);
    if (has_nul(link)) return error_reply("links cannot contain NUL characters");
    if (!link.starts_with("https://") && !link.starts_with("http://"))
        return error_reply("only http and https links can be opened");
    if (link.size() > OPEN_MAX_LINK_BYTES) return error_reply("link too long");
    if (!shell_open(link)) return error_reply("couldn't open that link");
    return json{{"opened", link}};
}

json open_item(const std::string& path) {
    std::error_code ec;
    auto downloads = fs::canonical(fleet_home_dir() / "Downloads", ec);
    if (has_nul(path)) return error_reply(NUL_IN_NAME_ERROR);
    if (ec || path.empty()) return error_reply("not a file this machine received");
    auto item = fs::canonical(path, ec);
    if (ec) return error_reply("not a file this machine received");
    auto [d, i] = std::mismatch(downloads.begin(), downloads.end(), item.begin(), item.end());
    if (d != downloads.end()) return error_reply("only files Vemto delivered can be opened");

    struct stat st {};
    if (::stat(item.c_str(), &st) != 0) return error_reply("not a file this machine received");
    if (!S_ISDIR(st.st_mode)) {
        std::string name = item.filename().string();
        auto dot = name.rfind('.');
        std::string ext =
            dot == std::string::npos || dot == 0 ? "" : files::unicode_lower(name.substr(dot + 1));
        if (!S_ISREG(st.st_mode) || !openable_extension(ext) || (st.st_mode & 0111) ||
            looks_runnable(item))
            return error_reply((ext.empty() ? std::string("those") : files::lossy_text(ext)) +
                               " files are not opened remotely");
    }
    std::string text = files::lossy_text(item.native());
    if (!shell_open(text)) return error_reply("couldn't open it");
    return json{{"opened", text}};
}

json open_body(const json& args) {
    if (auto url = arg_text(args, "url")) return open_link(*url);
    if (auto path = arg_text(args, "path")) return open_item(*path);
    return error_reply("nothing to open");
}

}  // namespace

bool openable_extension(std::string_view ext) {
    return std::find(OPENABLE.begin(), OPENABLE.end(), ext) != OPENABLE.end();
}

json fleet_open(const json& args, const fs::path& receipts) {
    return with_idempotency("open", args, receipts, open_body);
}

}  // namespace zr::fleet
