#pragma once
// One pass over a folder's entries for the listing and the search: name, whether it is a real
// folder (links are not), size and last-write time, from one lstat per entry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zr::fleet {

struct DirEntry {
    std::string name;  // raw bytes of the name
    bool dir = false;  // a folder that is not a link
    uint64_t size = 0;
    uint64_t modified = 0;  // whole seconds since 1970, 0 before
};

class DirReader {
  public:
    // errno after a failed open; 0 when open.
    explicit DirReader(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            error_ = errno;
            return;
        }
        dir_.reset(::fdopendir(fd));
        if (!dir_) {
            error_ = errno;
            ::close(fd);
        }
    }
    int open_error() const { return error_; }

    // The next entry; nothing at the end or after a read error. Entries that vanish between
    // the read and the lstat are passed over.
    std::optional<DirEntry> next() {
        if (!dir_) return std::nullopt;
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(dir_.get());
            if (!e) return std::nullopt;
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir_.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            DirEntry d;
            d.name = std::move(name);
            d.dir = S_ISDIR(st.st_mode);
            d.size = d.dir ? 0 : static_cast<uint64_t>(st.st_size);
            d.modified = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
            return d;
        }
    }

  private:
    struct Closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> dir_;
    int error_ = 0;
};

}  // namespace zr::fleet
