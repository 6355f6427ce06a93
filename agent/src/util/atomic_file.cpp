#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace zr {
namespace {

std::string sys_error(int err) {
    return std::strerror(err);
}

Result<std::filesystem::path> write_temp(const std::filesystem::path& path, std::string_view bytes,
                                         unsigned mode) {
    auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto tmp = dir / ("." + path.filename().string() + ".tmp" + std::to_string(rd()));
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(sys_error(errno));
        }
        const char* p = bytes.data();
        size_t left = bytes.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                int err = errno;
                ::close(fd);
                ::unlink(tmp.c_str());
                return fail(sys_error(err));
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(sys_error(err));
        }
        ::close(fd);
        return tmp;
    }
    return fail("could not create a temporary file");
}

}  // namespace

Result<> sync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(sys_error(errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(sys_error(err));
    return {};
}

Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                           unsigned mode) {
    auto tmp = write_temp(path, bytes, mode);
    if (!tmp) return fail(tmp.error());
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp->c_str());
        return fail(sys_error(err));
    }
    return sync_dir(path.parent_path());
}

Result<> write_file_exclusive(const std::filesystem::path& path, std::string_view bytes,
                              unsigned mode) {
    auto tmp = write_temp(path, bytes, mode);
    if (!tmp) return fail(tmp.error());
    int rc = ::link(tmp->c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp->c_str());
    if (rc != 0) return fail(sys_error(err));
    return sync_dir(path.parent_path());
}

}  // namespace zr
