#include "fleet/fleet_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "files/paths.hpp"
#include "files/protected_places.hpp"
#include "fleet/dir_entries.hpp"
#include "fleet/fleet_args.hpp"
#include "fleet/fleet_dispatcher.hpp"
#include "util/base64.hpp"
#include "util/env.hpp"
#include "util/os_error.hpp"

namespace zr::fleet {
namespace {

namespace fs = std::filesystem;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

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

    std::error_code ec;
    if (!fs::is_directory(path, ec)) return error_reply("not a folder");
    DirReader reader(path);
    if (reader.open_error()) return error_reply(os_error_text(reader.open_error()));
    files::ProtectedFilter hidden_places(path);

    json items = json::array();
    bool truncated = false;
    while (auto e = reader.next()) {
        if (items.size() >= LS_MAX_ITEMS) {
            truncated = true;
            break;
        }
        if (!all && e->name.starts_with('.')) continue;
        if (hidden_places.excludes(e->name)) continue;
        items.push_back(json{{"dir", e->dir},
                             {"modified", e->modified},
                             {"name", files::lossy_text(e->name)},
                             {"path", files::lossy_text((fs::path(path) / e->name).native())},
                             {"size", e->size}});
    }
    std::stable_sort(items.begin(), items.end(), files::listing_order);
    return json{{"items", std::move(items)}, {"path", path}, {"truncated", truncated}};
}

json fleet_read(const json& args) {
    const std::string path = arg_text_or_empty(args, "path");
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return error_reply("not a file");
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (f.fd < 0) return error_reply(os_error_text(errno));
    if (::fstat(f.fd, &st) != 0) return error_reply(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return error_reply("not a file");
    // Judged by what was opened, so a link swapped in meanwhile cannot reach the agent's data.
    std::error_code ec;
    auto opened = fs::read_symlink("/proc/self/fd/" + std::to_string(f.fd), ec);
    if (ec || files::is_protected(opened)) return error_reply(files::PROTECTED_PLACE_ERROR);

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const std::string name = files::path_file_name(path).transform(files::lossy_text).value_or("");
    std::string bytes;
    auto offset = arg_count(args, "offset");
    if (!offset) {
        if (size > READ_WHOLE_MAX_BYTES)
            return error_reply(path + " is larger than the " +
                               files::human_size(READ_WHOLE_MAX_BYTES) + " transfer limit");
        if (int err = read_exact(f.fd, 0, size, bytes)) return error_reply(read_failure(err));
        return json{{"b64", base64_encode(bytes)}, {"name", name}, {"size", size}};
    }
    if (*offset > size) return error_reply("offset is past the end of the file");
    uint64_t want =
        std::min(arg_count(args, "len").value_or(READ_RANGE_MAX_BYTES), READ_RANGE_MAX_BYTES);
    uint64_t len = std::min(want, size - *offset);
    if (int err = read_exact(f.fd, *offset, len, bytes)) return error_reply(read_failure(err));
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
