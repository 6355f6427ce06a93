#pragma once
// Whole small files (records, /proc and /sys entries) read without stream exceptions: a read
// error, a folder or a vanished process gives nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

namespace zr::fleet {

// A regular file's whole content; nothing for anything else or on a read error.
inline std::optional<std::string> read_whole(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string s;
        char buf[16 * 1024];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                out = std::move(s);
                break;
            }
            s.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

}  // namespace zr::fleet
