#include "files/upload_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "files/paths.hpp"
#include "files/print_spool.hpp"
#include "files/protected_places.hpp"
#include "util/clock.hpp"
#include "util/os_error.hpp"
#include "util/uuid.hpp"

namespace zr::files {
namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
constexpr unsigned RENAME_ATTEMPTS = 16;  // names taken by others while finishing, in a row

uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > U64_MAX - b ? U64_MAX : a + b;
}
uint64_t sat_sub(uint64_t a, uint64_t b) {
    return a < b ? 0 : a - b;
}

bool in_window(uint64_t touched, uint64_t now) {
    return touched >= sat_sub(now, UPLOAD_RETENTION_MS - 1) &&
           touched <= sat_add(now, UPLOAD_FUTURE_SKEW_MS);
}

enum class Kind { missing, regular, folder, link, other };
struct Meta {
    Kind kind = Kind::missing;
    uint64_t size = 0;
};

// Own metadata, links not followed; a failure other than "not found" is returned.
Result<Meta> own_meta(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Meta{};
        return fail_os(errno);
    }
    Meta m;
    m.size = static_cast<uint64_t>(st.st_size);
    m.kind = S_ISLNK(st.st_mode)   ? Kind::link
             : S_ISDIR(st.st_mode) ? Kind::folder
             : S_ISREG(st.st_mode) ? Kind::regular
                                   : Kind::other;
    return m;
}

bool exists_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

Result<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return fail_os(ec);
    return c;
}

bool inside(const fs::path& p, const fs::path& root) {
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi)
        if (pi == p.end() || *pi != *ri) return false;
    return true;
}

std::vector<fs::path> canonical_roots(const std::vector<fs::path>& roots) {
    std::vector<fs::path> out;
    for (auto& r : roots)
        if (auto c = canonical_of(r)) out.push_back(*c);
    return out;
}

bool inside_any(const fs::path& p, const std::vector<fs::path>& roots) {
    return std::any_of(roots.begin(), roots.end(), [&](auto& r) { return inside(p, r); });
}

bool same_path(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Result<void> same_upload_binding(const fs::path& dest_a, uint64_t size_a,
                                 const std::optional<std::string>& sha_a, const fs::path& dest_b,
                                 uint64_t size_b, const std::optional<std::string>& sha_b) {
    if (!same_path(dest_a, dest_b) || size_a != size_b || sha_a != sha_b)
        return fail("resume id belongs to a different source or destination");
    return {};
}

Result<uint64_t> file_length(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_os(errno);
    return static_cast<uint64_t>(st.st_size);
}

Result<void> cut_to(int fd, uint64_t length) {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return fail_os(errno);
    return flush_fd(fd);
}

Result<std::string> hash_text_of(const fs::path& p) {
    auto d = sha256_file(p);
    if (!d) return fail(d.error());
    return hex_lower(*d);
}

void delete_flushed(const fs::path& p) {
    if (::unlink(p.c_str()) == 0) (void)flush_folder(p.parent_path());
}

Error lease_error(Error (*make)(const Error&), const Result<void>& lock) {
    return make(lock.error());
}

}  // namespace

Result<fs::path> resolve_upload_destination(const std::vector<fs::path>& roots,
                                            const fs::path& requested) {
    fs::path path;
    bool first = true;
    for (auto& c : requested) {
        if (c == "..") return fail("destination path is not normalized");
        if (c == ".") {
            if (first && requested.is_relative()) return fail("destination path is not normalized");
            first = false;
            continue;
        }
        first = false;
        path /= c;
    }
    auto name = path.filename();
    if (name.empty() || name == "." || name == "..") return fail("destination has no file name");
    if (!path.has_parent_path()) return fail("destination has no parent");
    if (is_protected(path)) return fail(PROTECTED_PLACE_ERROR);
    auto roots_c = canonical_roots(roots);
    if (roots_c.empty()) return fail("no valid upload destination root is available");

    std::vector<fs::path> missing;
    fs::path at = path.parent_path();
    while (true) {
        auto m = own_meta(at);
        if (!m) return fail(m.error());
        if (m->kind != Kind::missing) break;
        if (at.filename().empty() || !at.has_parent_path() || at.parent_path() == at)
            return fail("upload destination has no existing ancestor");
        missing.push_back(at.filename());
        at = at.parent_path();
    }
    if (auto m = own_meta(at); !m || m->kind != Kind::folder)
        return fail("upload destination parent contains a symlink or non-directory");
    auto folder = canonical_of(at);
    if (!folder) return fail(folder.error());
    if (!inside_any(*folder, roots_c))
        return fail("upload destination is outside the allowed roots");
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        auto next = *folder / *it;
        auto m = own_meta(next);
        if (!m) return fail(m.error());
        if (m->kind == Kind::missing) {
            if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) return fail_os(errno);
            m = own_meta(next);
            if (!m) return fail(m.error());
        }
        if (m->kind != Kind::folder)
            return fail("upload destination parent changed while it was being prepared");
        folder = canonical_of(next);
        if (!folder) return fail(folder.error());
        if (!inside_any(*folder, roots_c))
            return fail("upload destination escaped its allowed root");
    }
    auto dest = *folder / name;
    if (is_protected(dest)) return fail(PROTECTED_PLACE_ERROR);
    return dest;
}

Result<void> check_destination_binding(const std::vector<fs::path>& roots, const fs::path& dest) {
    if (!dest.has_parent_path() || dest.parent_path() == dest)
        return fail("checkpoint destination has no parent");
    auto parent = dest.parent_path();
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0) return fail_os(errno);
    if (!S_ISDIR(st.st_mode))
        return fail("checkpoint destination parent is no longer a real directory");
    auto c = canonical_of(parent);
    if (!c) return fail(c.error());
    if (!same_path(*c, parent) || !inside_any(*c, canonical_roots(roots)))
        return fail("checkpoint destination binding changed");
    return {};
}

UploadStore::UploadStore(fs::path folder, std::vector<fs::path> roots, Clock clock, Quota quota)
    : folder_(std::move(folder)),
      roots_(std::move(roots)),
      clock_(std::move(clock)),
      quota_(std::move(quota)) {}

UploadStore::Prologue UploadStore::prologue() const {
    return {quota_(), clock_()};
}

Result<void> UploadStore::refresh() {
    std::lock_guard lk(mu_);
    auto p = prologue();
    return refresh_upload_store(p.quota, p.now);
}

std::map<std::string, UploadCheckpoint> UploadStore::checkpoints() {
    std::lock_guard lk(mu_);
    return checkpoints_;
}
std::map<std::string, UploadReceipt> UploadStore::receipts() {
    std::lock_guard lk(mu_);
    return receipts_;
}
fs::path UploadStore::folder() {
    std::lock_guard lk(mu_);
    return folder_;
}

Result<void> UploadStore::refresh_upload_store(uint64_t quota, uint64_t now) {
    std::error_code ec;
    bool created = fs::create_directories(folder_, ec);
    if (ec) return fail_os(ec);
    if (created) fs::permissions(folder_, fs::perms::owner_all, ec);
    auto m = own_meta(folder_);
    if (!m) return fail(m.error());
    if (m->kind != Kind::folder)
        return fail("upload checkpoint directory is not a private directory");
    auto c = canonical_of(folder_);
    if (!c) return fail(c.error());
    folder_ = *c;
    if (!lock_file_) {
        auto lock_path = folder_ / STORE_LOCK_NAME;
        OwnedFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return fail_os(errno);
        if (auto l = lock_exclusive(fd.get()); !l) return fail(upload_store_busy_error(l.error()));
        lock_file_ = std::move(fd);
    }
    if (!loaded_) return load(quota, now);

    for (auto it = checkpoints_.begin(); it != checkpoints_.end();) {
        if (in_window(it->second.touched_ms, now)) {
            ++it;
            continue;
        }
        auto removed = remove_unlocked_partial(partial_path(it->second));
        if (!removed) return fail(removed.error());
        if (!*removed) {
            ++it;  // a running transfer still holds it
            continue;
        }
        remove_checkpoint_generations(folder_, it->first, std::nullopt);
        it = checkpoints_.erase(it);
    }
    for (auto it = receipts_.begin(); it != receipts_.end();) {
        if (in_window(it->second.touched_ms, now)) {
            ++it;
            continue;
        }
        completed_leases_.erase(it->first);
        delete_flushed(upload_receipt_path(folder_, it->first));
        it = receipts_.erase(it);
    }
    std::erase_if(plain_, [&](const std::string& id) { return !checkpoints_.contains(id); });
    // The quota is checked where an upload begins: a lowered quota must not lock the viewer
    // out of discarding or finishing what is already stored.
    return sweep_orphan_partials();
}

Result<void> UploadStore::load(uint64_t quota, uint64_t now) {
    std::error_code ec;
    fs::directory_iterator it(folder_, ec), end;
    if (ec) return fail_os(ec);
    std::map<std::string, UploadCheckpoint> cands;
    std::map<std::string, UploadReceipt> rcands;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto path = it->path();
        const auto name = path.filename().string();
        if (auto parsed = parse_checkpoint_name(name)) {
            auto c = read_checkpoint_file(path);
            bool valid = c && c->version == 1 && c->id == parsed->first &&
                         c->generation == parsed->second && valid_upload_id(c->id) &&
                         [&] {
                             std::string_view t = c->temp_name, p = UPLOAD_PREFIX;
                             return t.size() > p.size() + 5 && t.substr(0, p.size()) == p &&
                                    t.substr(t.size() - 5) == ".part" &&
                                    is_uuid_text(t.substr(p.size(), t.size() - p.size() - 5));
                         }() &&
                         fs::path(c->dest).is_absolute() && !fs::path(c->dest).filename().empty() &&
                         c->written <= c->size && c->size <= quota &&
                         (!c->source_sha256 || is_sha256_text(*c->source_sha256)) &&
                         (!c->finishing_sha256 || is_sha256_text(*c->finishing_sha256)) &&
                         valid_lease_owner(c->lease_owner);
            if (!valid) {
                ::unlink(path.c_str());
                continue;
            }
            auto& slot = cands[c->id];
            if (slot.id.empty() || slot.generation < c->generation) slot = *c;
        } else if (auto id = parse_receipt_name(name)) {
            auto r = read_upload_receipt(path);
            bool valid = r && r->version == 1 && r->id == *id && fs::path(r->dest).is_absolute() &&
                         !fs::path(r->dest).filename().empty() && r->size <= quota &&
                         is_sha256_text(r->sha256);
            if (!valid) {
                ::unlink(path.c_str());
                continue;
            }
            rcands[*id] = *r;
        }
    }
    checkpoints_.clear();
    receipts_.clear();
    completed_leases_.clear();

    auto by_recency = [](auto& map) {
        std::vector<typename std::decay_t<decltype(map)>::mapped_type*> v;
        for (auto& [_, rec] : map) v.push_back(&rec);
        std::stable_sort(v.begin(), v.end(),
                         [](auto* a, auto* b) { return a->touched_ms > b->touched_ms; });
        return v;
    };
    for (auto* r : by_recency(rcands)) {
        auto m = own_meta(r->dest);
        bool keep = in_window(r->touched_ms, now) && check_destination_binding(roots_, r->dest) &&
                    m && m->kind == Kind::regular && m->size == r->size &&
                    receipts_.size() < MAX_UPLOAD_RECEIPTS;
        if (keep)
            receipts_[r->id] = *r;
        else
            ::unlink(upload_receipt_path(folder_, r->id).c_str());
    }

    uint64_t total = 0;
    for (auto* c : by_recency(cands)) {
        const auto partial = partial_path(*c);
        if (receipts_.contains(c->id)) {
            ::unlink(partial.c_str());
            remove_checkpoint_generations(folder_, c->id, std::nullopt);
            continue;
        }
        if (c->finishing_sha256 && !exists_following(partial)) {
            (void)recover_finished_upload(*c, now);
            remove_checkpoint_generations(folder_, c->id, std::nullopt);
            continue;
        }
        bool keep = in_window(c->touched_ms, now) && check_destination_binding(roots_, c->dest) &&
                    checkpoints_.size() < MAX_WAITING_UPLOADS && sat_add(total, c->size) <= quota;
        if (keep) {
            auto m = own_meta(partial);
            keep = m && m->kind == Kind::regular && c->written <= m->size && m->size <= c->size;
            // Chunks are written before their checkpoint: cut back what was never committed.
            if (keep && m->size > c->written) {
                auto fd = open_partial_file(partial, false);
                keep = fd && cut_to(fd->get(), c->written);
            }
        }
        if (keep) {
            remove_checkpoint_generations(folder_, c->id, c->generation);
            checkpoints_[c->id] = *c;
            total = sat_add(total, c->size);
        } else {
            (void)remove_unlocked_partial(partial);
            remove_checkpoint_generations(folder_, c->id, std::nullopt);
        }
    }
    (void)flush_folder(folder_);
    if (auto r = sweep_orphan_partials(); !r) return r;
    loaded_ = true;
    return {};
}

Result<void> UploadStore::sweep_orphan_partials() {
    std::vector<std::string> named;
    for (auto& [_, c] : checkpoints_) named.push_back(c.temp_name);
    std::error_code ec;
    fs::directory_iterator it(folder_, ec), end;
    if (ec) return fail_os(ec);
    std::vector<fs::path> orphans;
    for (; it != end; it.increment(ec)) {
        if (ec) return fail_os(ec);
        auto name = it->path().filename().string();
        if (is_partial_name(name) && std::find(named.begin(), named.end(), name) == named.end())
            orphans.push_back(it->path());
    }
    for (auto& p : orphans)
        if (auto r = remove_unlocked_partial(p); !r) return fail(r.error());
    return {};
}

Result<void> UploadStore::write_upload_receipt(const UploadReceipt& r) {
    const auto path = upload_receipt_path(folder_, r.id);
    if (exists_following(path)) {
        auto old = read_upload_receipt(path);
        if (old && old->version == r.version && old->id == r.id && same_path(old->dest, r.dest) &&
            old->size == r.size && old->sha256 == r.sha256) {
            receipts_[r.id] = *old;
            return {};
        }
        ::unlink(path.c_str());
    }
    auto text = serialize_receipt(r);
    if (!text) return fail(text.error());
    if (auto w = write_state_file(path, *text); !w) return w;
    receipts_[r.id] = r;
    return {};
}

Result<void> UploadStore::recover_finished_upload(const UploadCheckpoint& c, uint64_t now) {
    if (auto b = check_destination_binding(roots_, c.dest); !b) return b;
    if (!c.finishing_sha256) return fail("checkpoint is not finishing");
    auto m = own_meta(c.dest);
    if (!m) return fail(m.error());
    if (m->kind == Kind::missing) return fail_os(ENOENT);
    if (m->kind != Kind::regular) return fail("upload state path is not a regular file");
    if (m->size != c.size) return fail("finished upload size changed");
    auto h = hash_text_of(c.dest);
    if (!h) return fail(h.error());
    std::string want = *c.finishing_sha256;
    for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (*h != want) return fail("finished upload checksum changed");
    return write_upload_receipt({1, c.id, c.dest, m->size, want, now});
}

Result<std::optional<UploadLease>> UploadStore::reconcile_upload(
    const std::string& id, const fs::path& dest, uint64_t size, std::optional<uint64_t> offset,
    const std::optional<std::string>& sha256, const std::string& owner, uint64_t now) {
    for (int round = 0; round < 2; ++round) {
        if (auto r = receipts_.find(id); r != receipts_.end()) {
            const auto rec = r->second;
            if (auto b = same_upload_binding(rec.dest, rec.size, rec.sha256, dest, size, sha256);
                !b)
                return fail(b.error());
            if (offset && *offset != rec.size)
                return fail(fmt::format("resume offset is {}, not {}", *offset, rec.size));
            auto h = hash_text_of(rec.dest);
            if (!h) return fail(h.error());
            if (*h != rec.sha256) return fail("completed upload no longer matches its receipt");
            auto path = upload_receipt_path(folder_, id);
            OwnedFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
            if (!fd) return fail_os(errno);
            if (auto l = lock_exclusive(fd.get()); !l)
                return fail(lease_error(upload_already_leased_error, l));
            completed_leases_[id] = owner;
            UploadLease lease{id, path, rec.dest, std::move(fd), rec.size, rec.size, true};
            return std::optional<UploadLease>(std::move(lease));
        }
        auto w = checkpoints_.find(id);
        if (w == checkpoints_.end()) return std::optional<UploadLease>();
        auto rec = w->second;
        const auto partial = partial_path(rec);
        if (rec.finishing_sha256 && !exists_following(partial)) {
            if (auto r = recover_finished_upload(rec, now); !r) return fail(r.error());
            checkpoints_.erase(id);
            remove_checkpoint_generations(folder_, id, std::nullopt);
            continue;  // now a completed upload
        }
        if (auto b = same_upload_binding(rec.dest, rec.size, rec.source_sha256, dest, size, sha256);
            !b)
            return fail(b.error());
        if (offset && *offset != rec.written)
            return fail(fmt::format("resume offset is {}, not {}", *offset, rec.written));
        auto fd = open_partial_file(partial, true);
        if (!fd) return fail(fd.error());
        if (auto l = lock_exclusive(fd->get()); !l)
            return fail(lease_error(upload_already_leased_error, l));
        auto len = file_length(fd->get());
        if (!len) return fail(len.error());
        if (*len < rec.written)
            return fail("partial upload length no longer matches its checkpoint");
        // Bytes past the checkpoint were written but never committed (a commit at close failed).
        if (*len > rec.written)
            if (auto c = cut_to(fd->get(), rec.written); !c) return fail(c.error());
        rec.lease_owner = owner;
        rec.touched_ms = now;
        auto saved = write_checkpoint(folder_, rec);
        if (!saved) return fail(saved.error());
        checkpoints_[id] = *saved;
        UploadLease lease{id, partial, rec.dest, std::move(*fd), rec.size, rec.written, false};
        return std::optional<UploadLease>(std::move(lease));
    }
    return std::optional<UploadLease>();
}

Result<UploadLease> UploadStore::begin_upload(const UploadRequest& q) {
    std::lock_guard lk(mu_);
    auto [quota, now] = prologue();
    if (q.size > quota) return fail("upload exceeds per-file quota");
    if (q.id && !valid_upload_id(*q.id)) return fail("invalid upload resume id");
    if (!valid_lease_owner(q.lease_owner)) return fail("invalid upload lease owner");
    if (!q.id && q.resume) return fail("resumable upload requires a stable id");
    auto digest = parse_whole_file_sha256(q.sha256, q.resume);
    if (!digest) return fail(digest.error());
    if (auto r = refresh_upload_store(quota, now); !r) return fail(r.error());
    auto dest = resolve_upload_destination(roots_, q.destination);
    if (!dest) return fail(dest.error());
    if (q.resume) {
        auto found = reconcile_upload(*q.id, *dest, q.size, q.offset, *digest, q.lease_owner, now);
        if (!found) return fail(found.error());
        if (*found) return std::move(**found);
    }
    if (q.offset && *q.offset != 0) return fail("upload resume id is unknown or expired");
    drop_unstarted(q.lease_owner);
    if (auto room = room_for(q, quota); !room) return fail(room.error());
    const auto id = q.id ? *q.id : new_uuid_string();
    if (checkpoints_.contains(id) || receipts_.contains(id))
        return fail("upload id already belongs to another transfer");
    const auto temp_name = partial_file_name(new_uuid_string());
    const auto partial = folder_ / temp_name;
    OwnedFd fd(::open(partial.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return fail_os(errno);
    if (auto l = lock_exclusive(fd.get()); !l) {
        fd.reset();
        ::unlink(partial.c_str());
        return fail(lease_error(upload_already_leased_error, l));
    }
    UploadCheckpoint rec;
    rec.id = id;
    rec.temp_name = temp_name;
    rec.dest = dest->string();
    rec.size = q.size;
    rec.touched_ms = now;
    rec.source_sha256 = *digest;
    rec.lease_owner = q.lease_owner;
    if (q.mode != UploadMode::ask) rec.mode = q.mode;
    auto saved = write_checkpoint(folder_, rec);
    if (!saved) {
        fd.reset();
        ::unlink(partial.c_str());
        return fail(saved.error());
    }
    checkpoints_[id] = *saved;
    if (!q.resumable) plain_.insert(id);
    return UploadLease{id, partial, *dest, std::move(fd), q.size, 0, false};
}

Result<void> UploadStore::room_for(const UploadRequest& q, uint64_t quota) {
    if (!q.resumable) return {};
    size_t waiting = 0, mine = 0;
    uint64_t total = q.size;
    for (auto& [id, c] : checkpoints_) {
        if (plain_.contains(id)) continue;
        ++waiting;
        if (c.lease_owner == q.lease_owner) ++mine;
        total = sat_add(total, c.size);
    }
    if (mine >= MAX_WAITING_UPLOADS_PER_SESSION)
        return fail("too many of this session's uploads are awaiting resume");
    if (waiting >= MAX_WAITING_UPLOADS)
        return fail("too many interrupted uploads are awaiting resume");
    if (total > quota) return fail("resumable upload quota is full");
    return {};
}

size_t UploadStore::drop_unstarted(std::string_view owner) {
    size_t dropped = 0;
    for (auto it = checkpoints_.begin(); it != checkpoints_.end();) {
        const auto& c = it->second;
        // A running upload's partial is locked by its channel and stays.
        if (c.lease_owner != owner || c.written != 0 || c.finishing_sha256) {
            ++it;
            continue;
        }
        auto removed = remove_unlocked_partial(partial_path(c));
        if (!removed || !*removed) {
            ++it;
            continue;
        }
        remove_checkpoint_generations(folder_, it->first, std::nullopt);
        it = checkpoints_.erase(it);
        ++dropped;
    }
    return dropped;
}

Result<size_t> UploadStore::drop_unstarted_uploads(std::string_view owner) {
    std::lock_guard lk(mu_);
    auto [quota, now] = prologue();
    if (auto r = refresh_upload_store(quota, now); !r) return fail(r.error());
    return drop_unstarted(owner);
}

uint64_t UploadStore::offset_told_to(const UploadRequest& q) {
    std::lock_guard lk(mu_);
    auto [quota, now] = prologue();
    if (!q.id || !refresh_upload_store(quota, now)) return 0;
    auto digest = parse_whole_file_sha256(q.sha256, false);
    std::error_code ec;
    const auto dest = fs::weakly_canonical(q.destination, ec);
    if (!digest || ec) return 0;
    if (auto r = receipts_.find(*q.id); r != receipts_.end()) {
        const auto& rec = r->second;
        return same_upload_binding(rec.dest, rec.size, rec.sha256, dest, q.size, *digest) ? rec.size
                                                                                          : 0;
    }
    if (auto w = checkpoints_.find(*q.id); w != checkpoints_.end()) {
        const auto& rec = w->second;
        return same_upload_binding(rec.dest, rec.size, rec.source_sha256, dest, q.size, *digest)
                   ? rec.written
                   : 0;
    }
    return 0;
}

Result<std::optional<UploadLease>> UploadStore::lookup_resumable_upload(const UploadRequest& q) {
    std::lock_guard lk(mu_);
    auto [quota, now] = prologue();
    if (q.size > quota) return fail("upload exceeds per-file quota");
    if (!q.id || !valid_upload_id(*q.id)) return fail("invalid upload resume id");
    if (!valid_lease_owner(q.lease_owner)) return fail("invalid upload lease owner");
    auto digest = parse_whole_file_sha256(q.sha256, true);
    if (!digest) return fail(digest.error());
    if (auto r = refresh_upload_store(quota, now); !r) return fail(r.error());
    auto dest = resolve_upload_destination(roots_, q.destination);
    if (!dest) return fail(dest.error());
    auto found = reconcile_upload(*q.id, *dest, q.size, q.offset, *digest, q.lease_owner, now);
    if (!found) return fail(found.error());
    if (!*found && q.offset && *q.offset != 0)
        return fail("upload resume id is unknown or expired");
    return found;
}

Result<void> UploadStore::commit_chunk(std::string_view id_view, std::string_view owner,
                                       uint64_t committed, uint64_t new_offset) {
    std::lock_guard lk(mu_);
    auto [quota, now] = prologue();
    if (auto r = refresh_upload_store(quota, now); !r) return r;
    const std::string id(id_view);
    if (auto r = receipts_.find(id); r != receipts_.end()) {
        auto l = completed_leases_.find(id);
        if (l != completed_leases_.end() && l->second == owner && committed == r->second.size &&
            new_offset == r->second.size)
            return {};
        return fail("completed upload lease mismatch");
    }
    auto w = checkpoints_.find(id);
    if (w == checkpoints_.end()) return fail("upload resume id expired");
    auto rec = w->second;
    if (rec.lease_owner != owner) return fail("upload lease belongs to another session");
    if (committed != rec.written || new_offset > rec.size)
        return fail("upload checkpoint is out of sequence");
    auto fd = open_partial_file(partial_path(rec), false);
    if (!fd) return fail(fd.error());
    if (auto f = flush_fd(fd->get()); !f) return f;
    auto len = file_length(fd->get());
    if (!len) return fail(len.error());
    if (*len != new_offset)
        return fail("partial upload length does not match the committed offset");
    rec.written = new_offset;
    rec.touched_ms = now;
    rec.finishing_sha256.reset();
    auto saved = write_checkpoint(folder_, rec);
    if (!saved) return fail(saved.error());
    checkpoints_[id] = *saved;
    return {};
}

Result<fs::path> UploadStore::move_into_place(UploadCheckpoint& rec, const fs::path& partial) {
    const fs::path dest = rec.dest;
    const auto mode = rec.mode.value_or(UploadMode::ask);
    auto settle = [&](const fs::path& final_path) -> Result<fs::path> {
        (void)flush_folder(final_path.parent_path());
        (void)flush_folder(folder_);
        return final_path;
    };
    if (mode == UploadMode::overwrite) {
        if (::rename(partial.c_str(), dest.c_str()) != 0) return fail_os(errno);
        return settle(dest);
    }
    if (mode == UploadMode::ask) {
        int err = rename_no_replace(partial, dest);
        if (err == EEXIST) return fail("destination appeared during upload");
        if (err != 0) return fail_os(err);
        return settle(dest);
    }
    // "rename": the next free numbered name, recorded before the move so that a crash in
    // between still finds the file where the checkpoint says.
    for (unsigned attempt = 0; attempt < RENAME_ATTEMPTS; ++attempt) {
        auto target = unique_path(rec.dest);
        if (exists_following(target)) return fail_os(EEXIST);  // all numbered names taken
        if (target != fs::path(rec.dest)) {
            auto moved = rec;
            moved.dest = target.string();
            auto saved = write_checkpoint(folder_, moved);
            if (!saved) return fail(saved.error());
            rec = *saved;
            checkpoints_[rec.id] = rec;
        }
        int err = rename_no_replace(partial, target);
        if (err == 0) return settle(target);
        if (err != EEXIST) return fail_os(err);
    }
    return fail_os(EEXIST);
}

Result<FinishedUpload> UploadStore::finish_upload(std::string_view id_view, std::string_view owner,
                                                  const std::optional<std::string>& sha256) {
    std::lock_guard lk(mu_);
    auto [quota, now] = prologue();
    auto digest = parse_whole_file_sha256(sha256, false);
    if (!digest) return fail(digest.error());
    if (auto r = refresh_upload_store(quota, now); !r) return fail(r.error());
    const std::string id(id_view);
    if (auto r = receipts_.find(id); r != receipts_.end()) {
        auto l = completed_leases_.find(id);
        if (l == completed_leases_.end() || l->second != owner)
            return fail("completed upload lease mismatch");
        if (*digest && **digest != r->second.sha256) return fail("upload checksum binding changed");
        auto d = sha256_file(r->second.dest);
        if (!d) return fail(d.error());
        if (hex_lower(*d) != r->second.sha256)
            return fail("completed upload no longer matches its receipt");
        completed_leases_.erase(id);
        return FinishedUpload{r->second.dest, *d};
    }
    auto w = checkpoints_.find(id);
    if (w == checkpoints_.end()) return fail("upload resume id expired");
    auto rec = w->second;
    if (rec.lease_owner != owner) return fail("upload lease belongs to another session");
    if (*digest != rec.source_sha256) return fail("upload checksum binding changed");
    if (rec.written != rec.size)
        return fail(fmt::format("upload ended at {} of {} bytes", rec.written, rec.size));
    const auto partial = partial_path(rec);
    auto fd = open_partial_file(partial, false);
    if (!fd) return fail(fd.error());
    if (auto l = lock_exclusive(fd->get()); !l)
        return fail(lease_error(upload_still_leased_error, l));
    auto len = file_length(fd->get());
    if (!len) return fail(len.error());
    if (*len != rec.written) return fail("partial upload length no longer matches its checkpoint");
    if (auto f = flush_fd(fd->get()); !f) return fail(f.error());
    if (::lseek(fd->get(), 0, SEEK_SET) < 0) return fail_os(errno);
    auto d = sha256_reader(fd->get());
    if (!d) return fail(d.error());
    const auto text = hex_lower(*d);
    if (*digest && text != **digest) {
        if (auto c = cut_to(fd->get(), 0); !c) return fail(c.error());
        rec.written = 0;
        rec.touched_ms = now;
        rec.finishing_sha256.reset();
        auto saved = write_checkpoint(folder_, rec);
        if (!saved) return fail(saved.error());
        checkpoints_[id] = *saved;
        return fail("whole-file SHA-256 mismatch; upload reset");
    }
    rec.finishing_sha256 = text;
    rec.touched_ms = now;
    auto saved = write_checkpoint(folder_, rec);
    if (!saved) return fail(saved.error());
    rec = *saved;
    checkpoints_[id] = rec;
    if (auto b = check_destination_binding(roots_, rec.dest); !b) return fail(b.error());
    fd->reset();
    auto final_path = move_into_place(rec, partial);
    if (!final_path) return fail(final_path.error());
    if (auto r = write_upload_receipt({1, id, final_path->string(), rec.size, text, now}); !r)
        return fail(r.error());
    checkpoints_.erase(id);
    remove_checkpoint_generations(folder_, id, std::nullopt);
    return FinishedUpload{*final_path, *d};
}

Result<void> UploadStore::abandon_upload(std::string_view id_view, std::string_view owner) {
    std::lock_guard lk(mu_);
    auto [quota, now] = prologue();
    if (auto r = refresh_upload_store(quota, now); !r) return r;
    const std::string id(id_view);
    if (receipts_.contains(id)) {
        completed_leases_.erase(id);
        return {};
    }
    auto w = checkpoints_.find(id);
    if (w == checkpoints_.end()) return {};
    if (w->second.lease_owner != owner) return fail("upload lease belongs to another session");
    const auto partial = partial_path(w->second);
    if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return fail_os(errno);
    checkpoints_.erase(w);
    remove_checkpoint_generations(folder_, id, std::nullopt);
    (void)flush_folder(folder_);
    return {};
}

Result<bool> UploadStore::discard_upload(std::string_view id_view) {
    std::lock_guard lk(mu_);
    auto [quota, now] = prologue();
    const std::string id(id_view);
    if (!valid_upload_id(id)) return fail("invalid upload resume id");
    if (auto r = refresh_upload_store(quota, now); !r) return fail(r.error());
    if (receipts_.contains(id)) return false;
    auto w = checkpoints_.find(id);
    if (w == checkpoints_.end()) return false;
    auto removed = remove_unlocked_partial(partial_path(w->second));
    if (!removed) return fail(removed.error());
    if (!*removed) return fail("upload checkpoint is still leased");
    checkpoints_.erase(w);
    remove_checkpoint_generations(folder_, id, std::nullopt);
    return true;
}

Result<uint64_t> UploadStore::query_upload_checkpoint(std::string_view id_view) {
    std::lock_guard lk(mu_);
    auto [quota, now] = prologue();
    const std::string id(id_view);
    if (!valid_upload_id(id)) return fail("invalid upload resume id");
    if (auto r = refresh_upload_store(quota, now); !r) return fail(r.error());
    if (auto r = receipts_.find(id); r != receipts_.end()) return r->second.size;
    if (auto w = checkpoints_.find(id); w != checkpoints_.end()) return w->second.written;
    return uint64_t{0};
}

UploadStore& files_state() {
    static UploadStore store(home_dir() / ".vemto" / "uploads", {home_dir(), print_spool_dir()},
                             unix_time_ms, max_upload_bytes);
    return store;
}

}  // namespace zr::files
