#include "files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "files/paths.hpp"
#include "files/protected_places.hpp"
#include "util/os_error.hpp"

namespace zr::files {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle open_dir(const std::string& path, int& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        err = errno;
        ::close(fd);
    }
    return DirHandle(d);
}

bool is_dot_or_dotdot(const char* n) {
    return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0));
}

}  // namespace

json list_directory(const std::string& text) {
    std::string path = text.empty() ? home_dir().string() : text;
    json out = {
        {"t", "ls-result"}, {"path", path}, {"parent", nullptr}, {"entries", json::array()}};
    ProtectedFilter guard{fs::path(path)};
    if (guard.inside()) {
        out["error"] = PROTECTED_PLACE_ERROR;
        return out;
    }
    int err = 0;
    auto dir = open_dir(path, err);
    if (!dir) {
        out["error"] = os_error_text(err);
        return out;
    }
    struct Item {
        bool dir;
        std::string key;  // lower-cased name: the sort key
        json entry;
    };
    std::vector<Item> items;
    int dfd = ::dirfd(dir.get());
    while (true) {
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) break;
        if (is_dot_or_dotdot(e->d_name) || e->d_name[0] == '.') continue;
        std::string raw = e->d_name;
        if (guard.excludes(raw)) continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        bool is_dir = S_ISDIR(st.st_mode);
        uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        std::string name = lossy_text(raw);
        std::string key = unicode_lower(name);
        items.push_back({is_dir, std::move(key),
                         json{{"dir", is_dir}, {"name", std::move(name)}, {"size", size}}});
    }
    // Same order as listing_order, with each lower-cased name computed once.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.dir != b.dir) return a.dir;
        return a.key < b.key;
    });
    auto& entries = out["entries"];
    for (auto& i : items) entries.push_back(std::move(i.entry));
    if (auto p = path_parent(path)) out["parent"] = p->string();
    return out;
}

FolderTotals folder_totals(const std::string& path) {
    FolderTotals t;
    struct Pending {
        std::string path;
        ProtectedFilter guard;
    };
    ProtectedFilter root_guard{fs::path(path)};
    if (root_guard.inside()) {
        t.error = PROTECTED_PLACE_ERROR;
        return t;
    }
    std::vector<Pending> stack;
    stack.push_back({path, std::move(root_guard)});
    bool root = true;
    while (!stack.empty()) {
        Pending cur = std::move(stack.back());
        stack.pop_back();
        int err = 0;
        auto dir = open_dir(cur.path, err);
        if (!dir) {
            if (root) t.error = os_error_text(err);
            root = false;
            continue;
        }
        root = false;
        int dfd = ::dirfd(dir.get());
        while (dirent* e = ::readdir(dir.get())) {
            if (is_dot_or_dotdot(e->d_name)) continue;
            std::string name = e->d_name;
            if (cur.guard.excludes(name)) continue;
            struct stat st {};
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) continue;
            if (S_ISDIR(st.st_mode)) {
                std::string child = cur.path;
                if (child.empty() || child.back() != '/') child.push_back('/');
                child += name;
                stack.push_back({std::move(child), cur.guard.child(name)});
                ++t.dirs;
            } else {
                ++t.files;
                uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
                t.bytes = t.bytes > UINT64_MAX - size ? UINT64_MAX : t.bytes + size;
            }
            if (t.files + t.dirs >= TOTALS_ENTRY_LIMIT) {
                t.capped = true;
                return t;
            }
        }
    }
    return t;
}

json stat_result(const std::string& path, const FolderTotals& totals) {
    json out = {{"t", "stat-result"},  {"path", path},          {"files", totals.files},
                {"dirs", totals.dirs}, {"bytes", totals.bytes}, {"capped", totals.capped}};
    if (totals.error) out["error"] = *totals.error;
    return out;
}

}  // namespace zr::files
