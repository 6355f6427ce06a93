#pragma once
// One folder read through its descriptor: the entries with their own metadata (links are not
// followed), so that a walk never resolves a path text twice.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "files/owned_fd.hpp"

namespace zr::files {

class FolderReader {
  public:
    // Takes an open folder; an invalid one reads as the error `open_errno`.
    explicit FolderReader(OwnedFd folder, int open_errno = EBADF);
    // The folder `name` inside the open folder `parent`, never through a link.
    static FolderReader child(int parent, const char* name);

    // errno of a folder that could not be opened or read; 0 when it reads.
    int open_error() const { return open_error_; }
    // The folder's descriptor, for the *at calls on its entries.
    int fd() const;

    struct Entry {
        std::string name;
        struct stat st {};
        int stat_error = 0;  // errno when the entry's metadata could not be read
    };
    // The next entry other than "." and ".."; nothing at the end or after a read error
    // (then `read_error` holds it).
    std::optional<Entry> next();
    int read_error() const { return read_error_; }

  private:
    struct Closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> dir_;
    int open_error_ = 0;
    int read_error_ = 0;
};

// Opens the folder `name` inside `parent` for reading, never through a link.
OwnedFd open_child_folder(int parent, const char* name);

}  // namespace zr::files
