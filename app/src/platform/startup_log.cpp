#include "platform/startup_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "platform/folders.hpp"

namespace vemto {

namespace {
constexpr std::size_t MAX_LOG_CHARS = 512;  // keeps one entry to one screen line
}

std::string clean_startup_log_text(std::string_view text) {
    std::string out;
    std::size_t chars = 0, i = 0;
    while (i < text.size() && chars < MAX_LOG_CHARS) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 1;
        if (i + len > text.size()) len = text.size() - i;
        std::string_view ch = text.substr(i, len);
        bool control = c < 0x20 || c == 0x7f ||
                       (len == 2 && c == 0xc2 && static_cast<unsigned char>(ch[1]) >= 0x80 &&
                        static_cast<unsigned char>(ch[1]) <= 0x9f);
        if (control)
            out += ' ';
        else
            out += ch;
        i += len;
        ++chars;
    }
    return out;
}

void append_startup_log(std::string_view text) {
    auto dir = local_data_subdir("diagnostics");
    if (!make_private_dirs(dir)) return;
    int fd = ::open((dir / "webview-startup.log").c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line =
        std::to_string(unix_millis_now() / 1000) + " " + clean_startup_log_text(text) + "\n";
    // One write per entry, so entries of two threads never interleave within a line.
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::uint64_t unix_millis_since(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    if (ns < 0) return 0;
    auto ms = static_cast<std::uint64_t>(ns) / 1'000'000;
    return ms;
}

std::uint64_t unix_millis_now() {
    return unix_millis_since(std::chrono::system_clock::now());
}

}  // namespace vemto
