#pragma once
// Moving an item to a new name without ever replacing what is there.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "files/owned_fd.hpp"
#include "util/error.hpp"

namespace zr::files {

// Renames the item within its folder; the error's text is the viewer's sentence. What is
// renamed is judged in the folder that is renamed in: a protected place, or a folder that holds
// one, is refused.
Result<std::filesystem::path> sibling_name_path(const std::filesystem::path& item,
                                                std::string_view new_name);

// An item to move, held by the folder it is in (open) and its name there, with its own
// metadata (links not followed). Refused with the protected sentence when it is a protected
// place, lies in one or holds one; else the error is the system's text.
struct HeldEntry {
    OwnedFd folder;
    std::string name;
    struct stat st {};
};
Result<HeldEntry> hold_entry_to_move(const std::filesystem::path& folder, const std::string& name);

// renameat2 that never replaces: 0 or the errno. Where the file system cannot refuse a
// replacement itself (FUSE without rename2, NFS), a file moves by a new hard link and the
// removal of the old name, a folder onto an empty folder made for it.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zr::files
