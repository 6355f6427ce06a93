// "open": a web link in the default browser, or a received document in its program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

constexpr const char* TARGET = "zr_agent::fleet";
// xdg-open normally hands over and ends at once; one still running after this counts as opened.
constexpr auto OPENER_WAIT = std::chrono::seconds(10);

// Documents, pictures, sound and video: types whose programs show content rather than run it.
constexpr std::array<std::string_view, 40> OPENABLE = {
    "pdf",  "txt",  "md",   "rtf",  "csv",  "odt",  "ods",  "odp", "odg",  "doc",
    "docx", "xls",  "xlsx", "ppt",  "pptx", "epub", "png",  "jpg", "jpeg", "gif",
    "bmp",  "webp", "tif",  "tiff", "heic", "mp3",  "wav",  "ogg", "oga",  "flac",
    "m4a",  "aac",  "opus", "mp4",  "m4v",  "mkv",  "webm", "mov", "avi",  "ogv"};

// Magic numbers of programs and launchers, whatever their name says.
bool looks_runnable(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    char head[16] = {};
    ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n < 0) return true;
    std::string_view h(head, static_cast<size_t>(n));
    return h.starts_with("#!") ||
           h.starts_with(
               "\x7f"
               "ELF") ||
           h.starts_with("[Desktop Entry]") || h.starts_with("MZ");
}

// Hands the target to the desktop's opener.
bool shell_open(const std::string& target) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    auto started = platform::process_runner()->start(
        {"xdg-open", target}, [done](platform::ProcessExit e) { done->set_value(e.success()); });
    if (!started) {
        ZR_WARN(TARGET, "open: xdg-open could not start: {}", started.error().text());
        return false;
    }
    if (result.wait_for(OPENER_WAIT) != std::future_status::ready) return true;
    return result.get();
}

json open_link(const std::string& url) {
    std::string link = files::trim_white_space(url);
    if (!link.starts_with("https://") && !link.starts_with("http://"))
        return error_reply("only http and https links can be opened");
    if (link.size() > OPEN_MAX_LINK_BYTES) return error_reply("link too long");
    if (!shell_open(link)) return error_reply("couldn't open that link");
    return json{{"opened", link}};
}

json open_item(const std::string& path) {
    std::error_code ec;
    auto downloads = fs::canonical(fleet_home_dir() / "Downloads", ec);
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
