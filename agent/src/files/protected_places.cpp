#include "files/protected_places.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "core/config.hpp"
#include "files/folder_reader.hpp"
#include "files/paths.hpp"
#include "platform/data_protection.hpp"
#include "util/os_error.hpp"

namespace zr::files {
namespace {

std::mutex extra_mu;
std::vector<fs::path>& extra_places() {
    static std::vector<fs::path> v;
    return v;
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    auto abs = fs::absolute(p, ec);
    if (ec) abs = p;
    auto c = fs::weakly_canonical(abs, ec);
    if (ec) return abs.lexically_normal();
    // weakly_canonical keeps a trailing separator of its input.
    if (c.has_relative_path() && c.filename().empty()) c = c.parent_path();
    return c;
}

bool under(const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
        if (bi->empty()) continue;
        if (pi == p.end() || *pi != *bi) return false;
    }
    return true;
}

}  // namespace

void add_protected_place(fs::path place) {
    std::lock_guard lk(extra_mu);
    extra_places().push_back(std::move(place));
}

std::vector<fs::path> protected_places() {
    std::vector<fs::path> raw = {config_dir(), platform::protection_key_path(),
                                 home_dir() / ".vemto" / "uploads"};
    {
        std::lock_guard lk(extra_mu);
        raw.insert(raw.end(), extra_places().begin(), extra_places().end());
    }
    std::vector<fs::path> out;
    out.reserve(raw.size());
    for (auto& p : raw) out.push_back(resolved(p));
    return out;
}

FileIdentity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

namespace {

// Folders above an item: deeper than this is no real tree.
constexpr int MAX_FOLDER_DEPTH = 4096;
// Tries at reading which folder holds an open file while names move under it.
constexpr int HOLDER_ATTEMPTS = 3;

// Shows `hit` the open folder and each folder above it by "..", up to the root. True when
// `hit` said so, or when a folder above could not be read: what cannot be placed is refused.
bool any_folder_up(int dir_fd, const std::function<bool(const struct stat&)>& hit) {
    OwnedFd cur(::openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!cur || ::fstat(cur.get(), &st) != 0) return true;
    for (int depth = 0; depth < MAX_FOLDER_DEPTH; ++depth) {
        if (hit(st)) return true;
        OwnedFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat ust {};
        if (!up || ::fstat(up.get(), &ust) != 0) return true;
        if (identity_of(ust) == identity_of(st)) return false;  // the root is its own parent
        cur = std::move(up);
        st = ust;
    }
    return true;
}

// The folder that holds an open non-folder item now: the kernel's name of the item, checked
// against what that folder holds under the name.
OwnedFd holder_of(int fd, const struct stat& item) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < HOLDER_ATTEMPTS; ++attempt) {
        std::string buf(PATH_MAX, '\0');
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
        buf.resize(static_cast<size_t>(n));
        auto slash = buf.rfind('/');
        if (slash == std::string::npos) return {};
        std::string folder = slash == 0 ? "/" : buf.substr(0, slash);
        std::string name = buf.substr(slash + 1);
        OwnedFd holder(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat there {};
        if (holder && ::fstatat(holder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            identity_of(there) == identity_of(item))
            return holder;
    }
    return {};
}

}  // namespace

ProtectedSet ProtectedSet::read() {
    ProtectedSet s;
    size_t budget = PROTECTED_WALK_LIMIT;
    auto note_above = [&s](const struct stat& st) {
        s.above_.insert(identity_of(st));
        return false;
    };
    for (auto& place : protected_places()) {
        OwnedFd fd(::open(place.c_str(), O_PATH | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) continue;  // not there (yet): nothing to hide
        s.inside_.insert(identity_of(st));
        OwnedFd holder;
        if (S_ISDIR(st.st_mode)) {
            // Depth first, so that open folders stay as few as the tree is deep.
            struct Pending {
                std::shared_ptr<OwnedFd> parent;
                std::string name;
            };
            std::vector<Pending> stack;
            stack.push_back({std::make_shared<OwnedFd>(::dup(fd.get())), "."});
            while (!stack.empty() && budget > 0) {
                Pending cur = std::move(stack.back());
                stack.pop_back();
                auto reader = FolderReader::child(cur.parent->get(), cur.name.c_str());
                if (reader.open_error()) continue;
                auto here = std::make_shared<OwnedFd>(::dup(reader.fd()));
                while (auto e = reader.next()) {
                    if (e->stat_error) continue;
                    s.inside_.insert(identity_of(e->st));
                    if (--budget == 0) break;
                    if (S_ISDIR(e->st.st_mode)) stack.push_back({here, std::move(e->name)});
                }
            }
            holder = OwnedFd(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        } else if (auto parent = place.parent_path(); !parent.empty()) {
            holder = OwnedFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        if (holder) (void)any_folder_up(holder.get(), note_above);
    }
    return s;
}

bool ProtectedSet::inside(const struct stat& st) const {
    return inside_.contains(identity_of(st));
}

bool ProtectedSet::above(const struct stat& st) const {
    return S_ISDIR(st.st_mode) && above_.contains(identity_of(st));
}

bool ProtectedSet::folder_inside(int dir_fd) const {
    return any_folder_up(dir_fd, [this](const struct stat& st) { return inside(st); });
}

bool ProtectedSet::item_inside(int fd) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;
    if (inside(st)) return true;
    if (S_ISDIR(st.st_mode)) return folder_inside(fd);
    OwnedFd holder = holder_of(fd, st);
    if (!holder) return true;
    return folder_inside(holder.get());
}

Result<OpenedItem> open_item(const fs::path& path) {
    OpenedItem item;
    item.fd = OwnedFd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!item.fd || ::fstat(item.fd.get(), &item.st) != 0) return fail_os(errno);
    return item;
}

Result<OwnedFd> reopen_item(const OpenedItem& item, int flags) {
    // Through the descriptor's own link: the file that was opened, whatever the path names now.
    const std::string link = "/proc/self/fd/" + std::to_string(item.fd.get());
    OwnedFd fd(::open(link.c_str(), flags | O_CLOEXEC));
    if (!fd) return fail_os(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_os(errno);
    if (identity_of(st) != identity_of(item.st)) return fail(PROTECTED_PLACE_ERROR);
    return fd;
}

namespace {

// The path itself (links followed), else its nearest folder that exists, opened to be judged.
OwnedFd nearest_existing(const fs::path& path) {
    fs::path cur = path;
    while (true) {
        OwnedFd fd(::open(cur.c_str(), O_PATH | O_CLOEXEC));
        if (fd) return fd;
        if (errno != ENOENT && errno != ENOTDIR) return {};
        auto up = cur.parent_path();
        if (up.empty() || up == cur) return {};
        cur = up;
    }
}

}  // namespace

bool is_protected(const fs::path& path) {
    auto c = resolved(path);
    for (auto& p : protected_places())
        if (under(c, p)) return true;
    OwnedFd fd = nearest_existing(path);
    if (!fd) return false;
    return ProtectedSet::read().item_inside(fd.get());
}

bool touches_protected(const fs::path& path) {
    auto c = resolved(path);
    for (auto& p : protected_places())
        if (under(c, p) || under(p, c)) return true;
    OwnedFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return is_protected(path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return true;
    auto set = ProtectedSet::read();
    return set.above(st) || set.item_inside(fd.get());
}

ProtectedFilter::ProtectedFilter(const fs::path& folder)
    : ProtectedFilter(resolved(folder),
                      std::make_shared<const std::vector<fs::path>>(protected_places())) {}

ProtectedFilter::ProtectedFilter(fs::path canonical,
                                 std::shared_ptr<const std::vector<fs::path>> places)
    : canonical_(std::move(canonical)), places_(std::move(places)) {
    compute();
}

void ProtectedFilter::compute() {
    for (auto& p : *places_) {
        if (under(canonical_, p)) {
            inside_ = true;
        } else if (under(p, canonical_)) {
            below_ = true;
            if (p.parent_path() == canonical_) excluded_.push_back(p.filename().native());
        }
    }
}

bool ProtectedFilter::excludes(const std::string& name) const {
    if (inside_) return true;
    return std::find(excluded_.begin(), excluded_.end(), name) != excluded_.end();
}

ProtectedFilter ProtectedFilter::child(const std::string& name) const {
    if (!below_ && !inside_) {
        // Nothing protected below: the child needs no comparisons either.
        ProtectedFilter f(*this);
        f.canonical_ = canonical_ / name;
        f.excluded_.clear();
        return f;
    }
    return ProtectedFilter(canonical_ / name, places_);
}

}  // namespace zr::files
