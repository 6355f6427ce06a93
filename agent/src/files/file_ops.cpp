#include "files/file_ops.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "files/archive.hpp"
#include "files/paths.hpp"
#include "files/protected_places.hpp"
#include "files/temp_archives.hpp"
#include "util/env.hpp"
#include "util/os_error.hpp"

namespace zr::files {
namespace {

constexpr auto NOT_ALLOWED = "that name isn't allowed";

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

Result<std::string> make_folder(const FileOpRequest& r) {
    auto name = trim_white_space(r.name);
    if (name.empty() || r.name.find_first_of("/\\") != std::string::npos || holds_nul(r.name))
        return fail(NOT_ALLOWED);
    if (is_protected(fs::path(r.path) / name)) return fail(PROTECTED_PLACE_ERROR);
    // Created in the folder that was judged, not in whatever the path names a moment later.
    OwnedFd folder(
        ::open(r.path.empty() ? "." : r.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail_os(errno);
    if (ProtectedSet::read().folder_inside(folder.get())) return fail(PROTECTED_PLACE_ERROR);
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return fail("that folder already exists");
    if (::mkdirat(folder.get(), name.c_str(), 0777) != 0) return fail_os(errno);
    return fmt::format("Created folder {}", name);
}

Result<std::string> rename_item(const FileOpRequest& r) {
    if (path_parent(r.path) && touches_protected(r.path)) return fail(PROTECTED_PLACE_ERROR);
    auto to = sibling_name_path(r.path, r.name);
    if (!to) return std::unexpected(to.error());
    return fmt::format("Renamed to {}", lossy_text(path_file_name(*to).value_or("")));
}

// Percent-encoding of a path for a .trashinfo entry: everything but unreserved bytes and "/".
std::string trash_url_path(const std::string& p) {
    std::string out;
    for (unsigned char c : p) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string trash_info_text(const fs::path& original) {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &t);
    return fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                       trash_url_path(original.string()), when);
}

Result<std::string> delete_item(const FileOpRequest& r) {
    auto name = path_file_name(r.path);
    if (!name) return fail("no file name");
    if (touches_protected(r.path)) return fail(PROTECTED_PLACE_ERROR);
    const fs::path item = r.path;
    // What moves is the entry of the folder held here, judged as it is now.
    auto held = hold_entry_to_move(path_parent(item).value_or(fs::path(".")), *name);
    if (!held) return std::unexpected(held.error());
    const auto trash = trash_dir();
    const auto files = trash / "files";
    const auto info = trash / "info";
    std::error_code ec;
    fs::create_directories(trash.parent_path(), ec);
    if (!ec && ::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return fail_os(errno);
    fs::create_directories(files, ec);
    if (!ec) fs::create_directories(info, ec);
    if (ec) return fail_os(ec);
    OwnedFd files_fd(::open(files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!files_fd) return fail_os(errno);
    std::error_code abs_ec;
    auto original = fs::absolute(item, abs_ec).lexically_normal();
    if (abs_ec) original = item;
    const auto text = trash_info_text(original);
    const auto shown = lossy_text(*name);
    for (unsigned n = 0; n <= MAX_NUMBERED_NAME; ++n) {
        auto candidate = numbered_path(fs::path(*name), n).filename();
        auto info_path = info / (candidate.native() + ".trashinfo");
        // The info entry reserves the name: two deletes never pick the same one.
        int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail_os(errno);
        }
        bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        int write_err = errno;
        ::close(fd);
        if (!written) {
            ::unlink(info_path.c_str());
            return fail_os(write_err);
        }
        int err = rename_no_replace_at(held->folder.get(), name->c_str(), files_fd.get(),
                                       candidate.c_str());
        if (err == 0) return fmt::format("Moved {} to Trash", shown);
        ::unlink(info_path.c_str());
        if (err == EEXIST) continue;
        if (err == EXDEV) return fail("cross-volume delete isn't supported here");
        return fail_os(err);
    }
    return fail(fmt::format("every numbered name for {} is taken in the trash", shown));
}

Result<std::string> compress_item(const FileOpRequest& r) {
    if (touches_protected(r.path)) return fail(PROTECTED_PLACE_ERROR);
    auto base = path_file_name(r.path).value_or("archive");
    auto parent = path_parent(r.path).value_or(fs::path("."));
    if (parent.empty()) parent = ".";
    auto wanted = parent / (base + ".zip");
    auto archive = unique_path(wanted);
    if (archive == wanted && exists_no_follow(wanted))
        return fail(fmt::format("every numbered name for {} is taken", lossy_text(base + ".zip")));
    if (auto z = zip_folder(r.path, archive); !z) return std::unexpected(z.error());
    return fmt::format("Created {}", lossy_text(archive.filename().native()));
}

}  // namespace

fs::path trash_dir() {
    if (auto xdg = env_raw("XDG_DATA_HOME"); xdg && xdg->starts_with('/'))
        return fs::path(*xdg) / "Trash";
    return home_dir() / ".local" / "share" / "Trash";
}

Result<std::string> file_operation(const FileOpRequest& request) {
    if (holds_nul(request.path)) return fail(NUL_IN_PATH_ERROR);
    if (request.op == "mkdir") return make_folder(request);
    if (request.op == "rename") return rename_item(request);
    if (request.op == "delete") return delete_item(request);
    if (request.op == "compress") return compress_item(request);
    return fail("unknown file operation");
}

Result<DownloadArchive> zip_folder_for_download(const OpenedItem& folder, const std::string& path) {
    const auto base = path_file_name(path).value_or("folder");
    DownloadArchive out;
    out.name = lossy_text(base + ".zip");
    auto tmp = create_temp_archive();
    if (!tmp) return std::unexpected(tmp.error());
    if (auto z = zip_opened(folder, base, tmp->fd.get()); !z) return std::unexpected(z.error());
    if (::lseek(tmp->fd.get(), 0, SEEK_SET) != 0) return fail_os(errno);
    out.file = std::move(tmp->fd);
    out.path = std::move(tmp->path);
    return out;
}

}  // namespace zr::files
