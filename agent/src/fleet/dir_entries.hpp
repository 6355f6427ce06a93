#pragma once
// One pass over a folder's entries for the listing and the search: name, whether it is a real
// folder (links are not), size and last-write time, from one lstat per entry; or, for a walk
// that reports few of the entries it sees, name and kind from the directory entry alone, with
// size and time looked up only for those reported.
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
    enum class Details { each, on_request };

    // errno after a failed open; 0 when open.
    explicit DirReader(const std::string& path, Details details = Details::each)
        : details_(details) {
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
    // the read and the lstat are passed over. With Details::on_request, size and modified stay
    // 0 until fill() is called, and the kind costs an lstat only on file systems whose entries
    // do not tell it.
    std::optional<DirEntry> next() {
        if (!dir_) return std::nullopt;
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(dir_.get());
            if (!e) return std::nullopt;
            if (is_dot_or_dot_dot(e->d_name)) continue;
            DirEntry d;
            if (details_ == Details::on_request && e->d_type != DT_UNKNOWN) {
                d.name = e->d_name;
                d.dir = e->d_type == DT_DIR;
                return d;
            }
            struct stat st {};
            if (::fstatat(::dirfd(dir_.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            d.name = e->d_name;
            take(st, d);
            return d;
        }
    }

    // Size and last-write time of an entry of this folder; false when it has gone meanwhile.
    bool fill(DirEntry& d) const {
        struct stat st {};
        if (!dir_ || ::fstatat(::dirfd(dir_.get()), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        take(st, d);
        return true;
    }

  private:
    static bool is_dot_or_dot_dot(const char* n) {
        return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
    }
    static void take(const struct stat& st, DirEntry& d) {
        d.dir = S_ISDIR(st.st_mode);
        d.size = d.dir ? 0 : static_cast<uint64_t>(st.st_size);
        d.modified = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
    }

    struct Closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    Details details_;
    std::unique_ptr<DIR, Closer> dir_;
    int error_ = 0;
};

}  // namespace zr::fleet
