#pragma once
// Places that no viewer and no fleet request may read, change or archive: the agent's data
// folder, the device-key file, the upload store and what the neighbours add (the side-effect
// receipts). What a request reaches is judged after it was opened, by identity (device and
// inode), so that no link, bind mount, hard link or rename between a check and a use reaches in.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "files/owned_fd.hpp"
#include "util/error.hpp"

namespace zr::files {

namespace fs = std::filesystem;

// The sentence for a refused request.
inline constexpr const char* PROTECTED_PLACE_ERROR = "that location is protected";

// Adds a place for the rest of the process (kept as given; resolved at every check).
void add_protected_place(fs::path place);

// Every protected place, links resolved as far as they exist. Read at each call: the data
// folder follows APPDATA and the upload store follows HOME.
std::vector<fs::path> protected_places();

// What every name, link and mount of one file shares.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct stat& st);

struct FileIdentityHash {
    size_t operator()(const FileIdentity& i) const noexcept {
        return std::hash<uint64_t>()(static_cast<uint64_t>(i.ino) * 0x9E3779B97F4A7C15ull ^
                                     static_cast<uint64_t>(i.dev));
    }
};

// How many items below the protected places are read for their identities; past it, what
// lies deeper is still caught by the folders above it.
inline constexpr size_t PROTECTED_WALK_LIMIT = 10000;

// The protected places as they are on disk when read: each place and what lies below it,
// and the folders that hold them, by identity.
class ProtectedSet {
  public:
    static ProtectedSet read();

    // The item is a protected place or lies below one.
    bool inside(const struct stat& st) const;
    // The item is a folder that holds a protected place: a rename, delete or archive of it
    // would take the place along.
    bool above(const struct stat& st) const;
    // An open folder: itself, then each folder above it reached by "..". A folder whose
    // position cannot be read counts as inside.
    bool folder_inside(int dir_fd) const;
    // Any open item: itself, then the folder that holds it and the folders above that.
    bool item_inside(int fd) const;

  private:
    std::unordered_set<FileIdentity, FileIdentityHash> inside_;
    std::unordered_set<FileIdentity, FileIdentityHash> above_;
};

// An item opened by its path (links followed) for looking only (O_PATH): opening it has no
// effect on devices or pipes, and what it is can be judged before it is read.
struct OpenedItem {
    OwnedFd fd;
    struct stat st {};
    bool folder() const { return S_ISDIR(st.st_mode); }
    bool regular() const { return S_ISREG(st.st_mode); }
};
// The error is the system's text for the open.
Result<OpenedItem> open_item(const fs::path& path);
// The opened item opened again for reading (or with `flags`), the same file whatever the
// path names now; the error is the system's text.
Result<OwnedFd> reopen_item(const OpenedItem& item, int flags);

// True when the path, links resolved, is a protected place or lies inside one; a path that
// does not exist yet is judged by its nearest existing folder.
bool is_protected(const fs::path& path);

// True when the path is a protected place, lies inside one, or holds one below it: what a
// rename, delete or compress of the item would take along. The last component is the item
// itself, not what a link there points to.
bool touches_protected(const fs::path& path);

// For a walk through a folder tree by path that does not follow links: which entry names of
// one folder to leave out. Build it for the walk's root, then `child` for each folder entered.
class ProtectedFilter {
  public:
    explicit ProtectedFilter(const fs::path& folder);

    // True when the entry `name` of this folder is a protected place.
    bool excludes(const std::string& name) const;
    // True when this folder itself is or lies inside a protected place.
    bool inside() const { return inside_; }
    ProtectedFilter child(const std::string& name) const;

  private:
    ProtectedFilter(fs::path canonical, std::shared_ptr<const std::vector<fs::path>> places);
    void compute();

    fs::path canonical_;
    std::shared_ptr<const std::vector<fs::path>> places_;
    std::vector<std::string> excluded_;
    bool inside_ = false;
    bool below_ = false;  // some protected place lies strictly inside this folder
};

}  // namespace zr::files
