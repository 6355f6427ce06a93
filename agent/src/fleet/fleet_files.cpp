#include "fleet/fleet_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "files/folder_reader.hpp"
#include "files/paths.hpp"
#include "files/protected_places.hpp"
#include "fleet/fleet_args.hpp"
#include "fleet/fleet_dispatcher.hpp"
#include "util/base64.hpp"
#include "util/env.hpp"
#include "util/os_error.hpp"

namespace zr::fleet {
namespace {

namespace fs = std::filesystem;

// Reads exactly `len` bytes at `offset`; errno, or -1 when the file ended first.
int read_exact(int fd, uint64_t offset, uint64_t len, std::string& out) {
    out.resize(len);
    uint64_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return -1;
        got += static_cast<uint64_t>(n);
    }
    return 0;
}

std::string read_failure(int err) {
    return err < 0 ? std::string("failed to fill whole buffer") : os_error_text(err);
}

}  // namespace

json fleet_ls(const json& args) {
    std::string path = arg_text_or_empty(args, "path");
    if (path.empty()) path = fleet_home_dir().string();
    const bool all = arg_flag(args, "all");

    // Opened first, then judged: what is listed is what was judged.
    files::OwnedFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        int err = errno;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return error_reply("not a folder");
        return error_reply(os_error_text(err));
    }
    auto guard = files::ProtectedSet::read();
    const bool hidden_place = guard.folder_inside(folder.get());

    json items = json::array();
    bool truncated = false;
    files::FolderReader reader(std::move(folder));
    while (auto e = reader.next()) {
        if (items.size() >= LS_MAX_ITEMS) {
            truncated = true;
            break;
        }
        if (!all && e->name.starts_with('.')) continue;
        if (e->stat_error || hidden_place || guard.inside(e->st)) continue;
        const bool dir = S_ISDIR(e->st.st_mode);
        const auto secs = e->st.st_mtim.tv_sec;
        items.push_back(json{{"dir", dir},
                             {"modified", secs > 0 ? static_cast<uint64_t>(secs) : 0},
                             {"name", files::lossy_text(e->name)},
                             {"path", files::lossy_text((fs::path(path) / e->name).native())},
                             {"size", dir ? 0 : static_cast<uint64_t>(e->st.st_size)}});
    }
    std::stable_sort(items.begin(), items.end(), files::listing_order);
    return json{{"items", std::move(items)}, {"path", path}, {"truncated", truncated}};
}

json fleet_read(const json& args) {
    const std::string path = arg_text_or_empty(args, "path");
    if (path.empty()) return error_reply("not a file");
    // Opened for looking first, judged, then opened for reading as that same file: a link,
    // bind mount or rename cannot put the agent's data under a harmless name in between.
    auto item = files::open_item(path);
    if (!item || !item->regular()) return error_reply("not a file");
    if (files::ProtectedSet::read().item_inside(item->fd.get()))
        return error_reply(files::PROTECTED_PLACE_ERROR);
    auto file = files::reopen_item(*item, O_RDONLY | O_NOCTTY);
    if (!file) return error_reply(file.error().text());
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return error_reply(os_error_text(errno));

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const std::string name = files::path_file_name(path).transform(files::lossy_text).value_or("");
    std::string bytes;
    auto offset = arg_count(args, "offset");
    if (!offset) {
        if (size > READ_WHOLE_MAX_BYTES)
            return error_reply(path + " is larger than the " +
                               files::human_size(READ_WHOLE_MAX_BYTES) + " transfer limit");
        if (int err = read_exact(file->get(), 0, size, bytes))
            return error_reply(read_failure(err));
        return json{{"b64", base64_encode(bytes)}, {"name", name}, {"size", size}};
    }
    if (*offset > size) return error_reply("offset is past the end of the file");
    uint64_t want =
        std::min(arg_count(args, "len").value_or(READ_RANGE_MAX_BYTES), READ_RANGE_MAX_BYTES);
    uint64_t len = std::min(want, size - *offset);
    if (int err = read_exact(file->get(), *offset, len, bytes))
        return error_reply(read_failure(err));
    return json{{"b64", base64_encode(bytes)},
                {"eof", *offset + len >= size},
                {"len", len},
                {"name", name},
                {"offset", *offset},
                {"size", size}};
}

json fleet_peek(const json&) {
    return error_reply("peek isn't supported on this platform yet");
}

}  // namespace zr::fleet
