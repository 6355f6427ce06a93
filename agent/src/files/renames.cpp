#include "files/renames.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/owned_fd.hpp"
#include "files/paths.hpp"
#include "files/protected_places.hpp"
#include "util/os_error.hpp"

namespace zr::files {

Result<fs::path> sibling_name_path(const fs::path& item, std::string_view new_name) {
    auto checked = checked_new_name(new_name);
    if (!checked) return std::unexpected(checked.error());
    const std::string& name = *checked;
    if (holds_nul(item.native())) return fail(NUL_IN_PATH_ERROR);
    auto parent = path_parent(item);
    if (!parent) return fail("no parent directory");
    auto old_name = path_file_name(item);
    if (!old_name) return fail_os(EINVAL);
    // The folder is held from here on: what is judged is what is renamed.
    auto held = hold_entry_to_move(*parent, *old_name);
    if (!held) return std::unexpected(held.error());
    const int folder = held->folder.get();
    struct stat there {};
    if (::fstatat(folder, name.c_str(), &there, 0) == 0)
        return fail("something with that name already exists");
    // Never replace: an item that appeared at the target since the check is kept.
    int err = rename_no_replace_at(folder, old_name->c_str(), folder, name.c_str());
    if (err == EEXIST) return fail("something with that name already exists");
    if (err != 0) return fail_os(err);
    return *parent / name;
}

Result<HeldEntry> hold_entry_to_move(const fs::path& folder, const std::string& name) {
    HeldEntry e;
    e.folder =
        OwnedFd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!e.folder) return fail_os(errno);
    e.name = name;
    if (::fstatat(e.folder.get(), name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail_os(errno);
    auto guard = ProtectedSet::read();
    if (guard.inside(e.st) || guard.above(e.st) || guard.folder_inside(e.folder.get()))
        return fail(PROTECTED_PLACE_ERROR);
    return e;
}

int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    const int refused = errno;
    if (refused != EINVAL && refused != ENOSYS) return refused;
    struct stat st {};
    if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
        // rename(2) replaces only an empty folder: the one made here, which nobody else made.
        if (::mkdirat(to_dir, to, 0700) != 0) return errno;
        if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
        const int err = errno;
        ::unlinkat(to_dir, to, AT_REMOVEDIR);
        return err == ENOTEMPTY ? EEXIST : err;
    }
    if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
        if (::unlinkat(from_dir, from, 0) == 0) return 0;
        const int err = errno;
        ::unlinkat(to_dir, to, 0);
        return err;
    }
    const int err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) return err;
    // No hard links either: as close as the file system allows, a look before the move.
    struct stat there {};
    if (::fstatat(to_dir, to, &there, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
    return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

}  // namespace zr::files
