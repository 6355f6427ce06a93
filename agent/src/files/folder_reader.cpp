#include "files/folder_reader.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace zr::files {

OwnedFd open_child_folder(int parent, const char* name) {
    return OwnedFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

FolderReader::FolderReader(OwnedFd folder, int open_errno) {
    if (!folder) {
        open_error_ = open_errno;
        return;
    }
    int fd = folder.get();
    dir_.reset(::fdopendir(fd));
    if (!dir_) {
        open_error_ = errno;
        return;
    }
    // The stream owns the descriptor now.
    (void)folder.release();
}

FolderReader FolderReader::child(int parent, const char* name) {
    OwnedFd fd = open_child_folder(parent, name);
    int err = fd ? 0 : errno;
    return FolderReader(std::move(fd), err);
}

int FolderReader::fd() const {
    return dir_ ? ::dirfd(dir_.get()) : -1;
}

std::optional<FolderReader::Entry> FolderReader::next() {
    if (!dir_) return std::nullopt;
    while (true) {
        errno = 0;
        dirent* d = ::readdir(dir_.get());
        if (!d) {
            read_error_ = errno;
            return std::nullopt;
        }
        const char* n = d->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        Entry e;
        e.name = n;
        if (::fstatat(::dirfd(dir_.get()), n, &e.st, AT_SYMLINK_NOFOLLOW) != 0)
            e.stat_error = errno;
        return e;
    }
}

}  // namespace zr::files
