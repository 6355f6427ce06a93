#include "files/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "files/folder_reader.hpp"
#include "files/owned_fd.hpp"
#include "files/paths.hpp"
#include "files/protected_places.hpp"
#include "util/os_error.hpp"

namespace zr::files {
json list_directory(const std::string& text) {
    std::string path = text.empty() ? home_dir().string() : text;
    json out = {
        {"t", "ls-result"}, {"path", path}, {"parent", nullptr}, {"entries", json::array()}};
    if (holds_nul(path)) {
        out["error"] = NUL_IN_PATH_ERROR;
        return out;
    }
    // Opened first, then judged: what is listed is what was judged.
    OwnedFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        out["error"] = os_error_text(errno);
        return out;
    }
    auto guard = ProtectedSet::read();
    if (guard.folder_inside(folder.get())) {
        out["error"] = PROTECTED_PLACE_ERROR;
        return out;
    }
    struct Item {
        bool dir;
        std::string key;  // lower-cased name: the sort key
        json entry;
    };
    std::vector<Item> items;
    FolderReader reader(std::move(folder));
    while (auto e = reader.next()) {
        if (e->name[0] == '.' || e->stat_error || guard.inside(e->st)) continue;
        bool is_dir = S_ISDIR(e->st.st_mode);
        uint64_t size = S_ISREG(e->st.st_mode) ? static_cast<uint64_t>(e->st.st_size) : 0;
        std::string name = lossy_text(e->name);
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
    if (holds_nul(path)) {
        t.error = NUL_IN_PATH_ERROR;
        return t;
    }
    OwnedFd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        t.error = os_error_text(errno);
        return t;
    }
    auto guard = ProtectedSet::read();
    if (guard.folder_inside(root.get())) {
        t.error = PROTECTED_PLACE_ERROR;
        return t;
    }
    // Each folder is opened through the one it was listed in, never by its path again.
    struct Pending {
        std::shared_ptr<OwnedFd> parent;
        std::string name;
    };
    std::vector<Pending> stack;
    stack.push_back({std::make_shared<OwnedFd>(std::move(root)), "."});
    while (!stack.empty()) {
        Pending cur = std::move(stack.back());
        stack.pop_back();
        auto reader = FolderReader::child(cur.parent->get(), cur.name.c_str());
        struct stat here {};
        if (reader.open_error() || ::fstat(reader.fd(), &here) != 0 || guard.inside(here)) continue;
        auto here_fd = std::make_shared<OwnedFd>(::dup(reader.fd()));
        while (auto e = reader.next()) {
            if (e->stat_error || guard.inside(e->st) || S_ISLNK(e->st.st_mode)) continue;
            if (S_ISDIR(e->st.st_mode)) {
                stack.push_back({here_fd, std::move(e->name)});
                ++t.dirs;
            } else {
                ++t.files;
                uint64_t size = S_ISREG(e->st.st_mode) ? static_cast<uint64_t>(e->st.st_size) : 0;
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
