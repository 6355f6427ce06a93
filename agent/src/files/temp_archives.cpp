#include "files/temp_archives.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "files/folder_reader.hpp"
#include "files/paths.hpp"
#include "util/os_error.hpp"
#include "util/uuid.hpp"

namespace zr::files {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view ARCHIVE_PREFIX = "vemto-";
constexpr std::string_view ARCHIVE_SUFFIX = ".zip";

fs::path temp_root() {
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
}

// "vemto-" + a hyphenated UUID + ".zip", as this agent names its archives.
bool archive_name(std::string_view n) {
    constexpr size_t UUID_LEN = 36;
    if (n.size() != ARCHIVE_PREFIX.size() + UUID_LEN + ARCHIVE_SUFFIX.size() ||
        !n.starts_with(ARCHIVE_PREFIX) || !n.ends_with(ARCHIVE_SUFFIX))
        return false;
    auto u = n.substr(ARCHIVE_PREFIX.size(), UUID_LEN);
    for (size_t i = 0; i < u.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        char c = u[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (hyphen ? c != '-' : !hex) return false;
    }
    return true;
}

// Unlinks this user's regular archive files of the open folder.
void remove_archives_in(OwnedFd folder) {
    FolderReader reader(std::move(folder));
    while (auto e = reader.next()) {
        if (e->stat_error || !S_ISREG(e->st.st_mode) || e->st.st_uid != ::geteuid() ||
            !archive_name(e->name))
            continue;
        ::unlinkat(reader.fd(), e->name.c_str(), 0);
    }
}

}  // namespace

fs::path temp_archive_folder() {
    return temp_root() / fmt::format("vemto-archives-{}", ::geteuid());
}

Result<TempArchiveFile> create_temp_archive() {
    const auto dir = temp_archive_folder();
    auto folder = open_private_folder(dir);
    if (!folder) return std::unexpected(folder.error());
    const std::string name = fmt::format("vemto-{}.zip", new_uuid_string());
    TempArchiveFile out;
    out.fd = OwnedFd(::openat(folder->get(), name.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.fd) return fail_os(errno);
    ::unlinkat(folder->get(), name.c_str(), 0);
    out.path = dir / name;
    return out;
}

void sweep_stale_archives() {
    OwnedFd mine(
        ::open(temp_archive_folder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (mine && ::fstat(mine.get(), &st) == 0 && st.st_uid == ::geteuid())
        remove_archives_in(std::move(mine));
    // Earlier runs left theirs world-readable beside everyone's temporary files.
    remove_archives_in(OwnedFd(::open(temp_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

}  // namespace zr::files
