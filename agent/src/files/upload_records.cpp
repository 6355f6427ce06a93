#include "files/upload_records.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <vector>

#include "util/json.hpp"
#include "util/os_error.hpp"

namespace zr::files {
namespace {

constexpr const char* CHECKPOINT_MARK = ".checkpoint-";
constexpr const char* PARTIAL_SUFFIX = ".part";
constexpr const char* RECEIPT_SUFFIX = ".done.json";
constexpr const char* CHECKPOINT_SUFFIX = ".json";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), is_hex);
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The middle of `name` between the prefix and `suffix`, when it has both.
std::optional<std::string_view> between(std::string_view name, std::string_view suffix) {
    std::string_view prefix = UPLOAD_PREFIX;
    if (name.size() < prefix.size() + suffix.size() || !starts_with(name, prefix) ||
        !ends_with(name, suffix))
        return std::nullopt;
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

Error invalid_record(std::string why) {
    return Error("invalid upload checkpoint: " + why);
}

// Reads one JSON object, refusing a key given twice at its top level.
Result<json> parse_strict_object(std::string_view text) {
    bool repeated = false;
    std::string repeated_key;
    std::set<std::string> seen;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key) {
            auto k = parsed.get<std::string>();
            if (!seen.insert(k).second && !repeated) repeated = true, repeated_key = k;
        }
        return true;
    };
    json v;
    try {
        v = json::parse(text.begin(), text.end(), cb);
    } catch (const json::exception& e) {
        return fail(invalid_record(e.what()));
    }
    if (repeated) return fail(invalid_record("duplicate field `" + repeated_key + "`"));
    if (!v.is_object()) return fail(invalid_record("expected an object"));
    return v;
}

// Field readers of the strict formats.
struct Fields {
    const json& obj;
    std::string error;

    const json* find(const char* key) {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }
    template <typename T>
    T unsigned_field(const char* key) {
        auto* v = find(key);
        if (!v) return note(fmt::format("missing field `{}`", key)), T{};
        if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<T>::max())
            return note(fmt::format("invalid value for `{}`", key)), T{};
        return static_cast<T>(v->get<uint64_t>());
    }
    std::string text_field(const char* key) {
        auto* v = find(key);
        if (!v) return note(fmt::format("missing field `{}`", key)), std::string();
        if (!v->is_string()) return note(fmt::format("invalid type for `{}`", key)), std::string();
        return v->get<std::string>();
    }
    std::optional<std::string> nullable_text(const char* key) {
        auto* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) return note(fmt::format("invalid type for `{}`", key)), std::nullopt;
        return v->get<std::string>();
    }
    void only(std::initializer_list<const char*> keys) {
        for (auto& [k, _] : obj.items())
            if (std::none_of(keys.begin(), keys.end(), [&](const char* a) { return k == a; }))
                note(fmt::format("unknown field `{}`", k));
    }
    void note(std::string why) {
        if (error.empty()) error = std::move(why);
    }
};

Result<std::string> dump_record(const ordered_json& j) {
    try {
        return j.dump();
    } catch (const json::exception&) {
        return fail("path contains invalid UTF-8 characters");
    }
}

Result<std::string> size_checked(Result<std::string> text) {
    if (text && text->size() > MAX_STATE_FILE_BYTES) return fail("upload checkpoint is too large");
    return text;
}

}  // namespace

const char* upload_mode_text(UploadMode mode) {
    switch (mode) {
        case UploadMode::overwrite:
            return "overwrite";
        case UploadMode::rename:
            return "rename";
        case UploadMode::ask:
            break;
    }
    return "ask";
}

UploadMode upload_mode_from_text(std::string_view text) {
    if (text == "overwrite") return UploadMode::overwrite;
    if (text == "rename") return UploadMode::rename;
    return UploadMode::ask;
}

Result<void> lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return fail(errno == EWOULDBLOCK ? LOCK_WOULD_BLOCK : LOCK_IO_ERROR);
    }
    return {};
}

Error upload_store_busy_error(const Error& e) {
    return Error("another vemto process is using the upload checkpoint store: " + e.text());
}
Error upload_already_leased_error(const Error& e) {
    return Error("upload is already leased: " + e.text());
}
Error upload_still_leased_error(const Error& e) {
    return Error("upload is still leased: " + e.text());
}

bool valid_upload_id(std::string_view id) {
    return !id.empty() && id.size() <= MAX_UPLOAD_ID_BYTES &&
           std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '_' || c == '-';
           });
}

bool valid_lease_owner(std::string_view owner) {
    if (owner.empty() || owner.size() > MAX_LEASE_OWNER_BYTES) return false;
    for (size_t i = 0; i < owner.size(); ++i) {
        auto b = static_cast<unsigned char>(owner[i]);
        if (b < 0x20 || b == 0x7F) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < owner.size()) {
            auto n = static_cast<unsigned char>(owner[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return false;
        }
    }
    // The rule is on UTF-8 text: ill-formed bytes do not pass.
    size_t i = 0;
    while (i < owner.size()) {
        auto b = static_cast<unsigned char>(owner[i]);
        size_t len = b < 0x80             ? 1
                     : (b & 0xE0) == 0xC0 ? 2
                     : (b & 0xF0) == 0xE0 ? 3
                     : (b & 0xF8) == 0xF0 ? 4
                                          : 0;
        if (len == 0 || i + len > owner.size() || (len == 2 && b < 0xC2)) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(owner[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

bool is_uuid_text(std::string_view t) {
    if (starts_with(t, "urn:uuid:"))
        t.remove_prefix(9);
    else if (t.size() == 38 && t.front() == '{' && t.back() == '}')
        t = t.substr(1, 36);
    if (t.size() == 32) return all_hex(t);
    if (t.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !is_hex(t[i])) return false;
    }
    return true;
}

bool is_sha256_text(std::string_view t) {
    return t.size() == 64 && all_hex(t);
}

Result<std::optional<std::string>> parse_whole_file_sha256(const std::optional<std::string>& text,
                                                           bool required) {
    if (!text || text->empty()) {
        if (required) return fail("resumable upload requires a whole-file SHA-256");
        return std::optional<std::string>();
    }
    std::string lower = *text;
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!is_sha256_text(lower)) return fail("invalid whole-file SHA-256");
    return std::optional<std::string>(std::move(lower));
}

std::optional<uint64_t> parse_u64_decimal(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string checkpoint_file_name(std::string_view id, uint64_t generation) {
    return fmt::format("{}{}{}{}{}", UPLOAD_PREFIX, id, CHECKPOINT_MARK, generation,
                       CHECKPOINT_SUFFIX);
}
std::string partial_file_name(std::string_view uuid) {
    return fmt::format("{}{}{}", UPLOAD_PREFIX, uuid, PARTIAL_SUFFIX);
}
std::string receipt_file_name(std::string_view id) {
    return fmt::format("{}{}{}", UPLOAD_PREFIX, id, RECEIPT_SUFFIX);
}

std::optional<std::pair<std::string, uint64_t>> parse_checkpoint_name(std::string_view name) {
    auto mid = between(name, CHECKPOINT_SUFFIX);
    if (!mid) return std::nullopt;
    auto at = mid->find(CHECKPOINT_MARK);
    if (at == std::string_view::npos) return std::nullopt;
    auto id = mid->substr(0, at);
    auto gen = parse_u64_decimal(mid->substr(at + std::string_view(CHECKPOINT_MARK).size()));
    if (!valid_upload_id(id) || !gen) return std::nullopt;
    return std::pair{std::string(id), *gen};
}

std::optional<std::string> parse_receipt_name(std::string_view name) {
    auto mid = between(name, RECEIPT_SUFFIX);
    if (!mid || !valid_upload_id(*mid)) return std::nullopt;
    return std::string(*mid);
}

bool is_partial_name(std::string_view name) {
    auto mid = between(name, PARTIAL_SUFFIX);
    return mid && is_uuid_text(*mid);
}

fs::path upload_receipt_path(const fs::path& folder, std::string_view id) {
    return folder / receipt_file_name(id);
}

Result<std::string> serialize_checkpoint(const UploadCheckpoint& c) {
    ordered_json j;
    j["version"] = c.version;
    j["generation"] = c.generation;
    j["id"] = c.id;
    j["temp_name"] = c.temp_name;
    j["dest"] = c.dest;
    j["size"] = c.size;
    j["written"] = c.written;
    j["touched_ms"] = c.touched_ms;
    j["source_sha256"] = c.source_sha256 ? json(*c.source_sha256) : json(nullptr);
    j["lease_owner"] = c.lease_owner;
    j["finishing_sha256"] = c.finishing_sha256 ? json(*c.finishing_sha256) : json(nullptr);
    if (c.mode) j["mode"] = upload_mode_text(*c.mode);
    return size_checked(dump_record(j));
}

Result<std::string> serialize_receipt(const UploadReceipt& r) {
    ordered_json j;
    j["version"] = r.version;
    j["id"] = r.id;
    j["dest"] = r.dest;
    j["size"] = r.size;
    j["sha256"] = r.sha256;
    j["touched_ms"] = r.touched_ms;
    return size_checked(dump_record(j));
}

Result<UploadCheckpoint> parse_checkpoint(std::string_view text) {
    auto v = parse_strict_object(text);
    if (!v) return fail(v.error());
    Fields f{*v, {}};
    f.only({"version", "generation", "id", "temp_name", "dest", "size", "written", "touched_ms",
            "source_sha256", "lease_owner", "finishing_sha256", "mode"});
    UploadCheckpoint c;
    c.version = f.unsigned_field<uint32_t>("version");
    c.generation = f.unsigned_field<uint64_t>("generation");
    c.id = f.text_field("id");
    c.temp_name = f.text_field("temp_name");
    c.dest = f.text_field("dest");
    c.size = f.unsigned_field<uint64_t>("size");
    c.written = f.unsigned_field<uint64_t>("written");
    c.touched_ms = f.unsigned_field<uint64_t>("touched_ms");
    c.source_sha256 = f.nullable_text("source_sha256");
    c.lease_owner = f.text_field("lease_owner");
    c.finishing_sha256 = f.nullable_text("finishing_sha256");
    if (auto m = f.nullable_text("mode")) {
        if (*m != "ask" && *m != "overwrite" && *m != "rename") f.note("invalid value for `mode`");
        c.mode = upload_mode_from_text(*m);
    }
    if (!f.error.empty()) return fail(invalid_record(f.error));
    return c;
}

Result<UploadReceipt> parse_receipt(std::string_view text) {
    auto v = parse_strict_object(text);
    if (!v) return fail(v.error());
    Fields f{*v, {}};
    f.only({"version", "id", "dest", "size", "sha256", "touched_ms"});
    UploadReceipt r;
    r.version = f.unsigned_field<uint32_t>("version");
    r.id = f.text_field("id");
    r.dest = f.text_field("dest");
    r.size = f.unsigned_field<uint64_t>("size");
    r.sha256 = f.text_field("sha256");
    r.touched_ms = f.unsigned_field<uint64_t>("touched_ms");
    if (!f.error.empty()) return fail(invalid_record(f.error));
    return r;
}

Result<std::string> read_state_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail_os(errno);
    if (!S_ISREG(st.st_mode) && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
        return fail("upload state path is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > MAX_STATE_FILE_BYTES)
        return fail("upload checkpoint is too large");
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail_os(errno);
    std::string text;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // A file that grew since its size was read is still bounded.
        if (text.size() > MAX_STATE_FILE_BYTES) return fail("upload checkpoint is too large");
    }
    return text;
}

Result<UploadReceipt> read_upload_receipt(const fs::path& path) {
    auto text = read_state_file(path);
    if (!text) return fail(text.error());
    return parse_receipt(*text);
}

Result<UploadCheckpoint> read_checkpoint_file(const fs::path& path) {
    auto text = read_state_file(path);
    if (!text) return fail(text.error());
    return parse_checkpoint(*text);
}

Result<void> flush_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail_os(errno);
    }
    return {};
}

Result<void> flush_folder(const fs::path& folder) {
    OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail_os(errno);
    return flush_fd(fd.get());
}

Result<void> write_state_file(const fs::path& path, std::string_view text) {
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return fail_os(errno);
    auto undo = [&](int err) {
        fd.reset();
        ::unlink(path.c_str());
        return fail_os(err);
    };
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return undo(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return undo(errno);
    fd.reset();
    // The new name must be on the disk before anything older is deleted.
    if (auto r = flush_folder(path.parent_path()); !r) {
        ::unlink(path.c_str());
        return r;
    }
    return {};
}

Result<UploadCheckpoint> write_checkpoint(const fs::path& folder, UploadCheckpoint record) {
    record.version = 1;
    if (record.generation != std::numeric_limits<uint64_t>::max()) ++record.generation;
    auto text = serialize_checkpoint(record);
    if (!text) return fail(text.error());
    if (auto r =
            write_state_file(folder / checkpoint_file_name(record.id, record.generation), *text);
        !r)
        return fail(r.error());
    remove_checkpoint_generations(folder, record.id, record.generation);
    return record;
}

void remove_checkpoint_generations(const fs::path& folder, std::string_view id,
                                   std::optional<uint64_t> keep) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    bool removed = false;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        auto name = it->path().filename().string();
        auto parsed = parse_checkpoint_name(name);
        if (!parsed || parsed->first != id || (keep && parsed->second == *keep)) continue;
        removed |= ::unlink(it->path().c_str()) == 0;
    }
    if (removed) (void)flush_folder(folder);
}

Result<OwnedFd> open_partial_file(const fs::path& path, bool append) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail_os(errno);
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
        return fail("upload state path is not a regular file");
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : 0);
    OwnedFd fd(::open(path.c_str(), flags));
    if (!fd) {
        if (errno == ELOOP) return fail("upload partial changed while it was opened");
        return fail_os(errno);
    }
    if (::fstat(fd.get(), &st) != 0) return fail_os(errno);
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
        return fail("upload partial changed while it was opened");
    return fd;
}

Result<bool> remove_unlocked_partial(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        return fail_os(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return fail_os(errno);
        (void)flush_folder(path.parent_path());
        return true;
    }
    if (S_ISDIR(st.st_mode)) return false;
    auto fd = open_partial_file(path, false);
    if (!fd) return fail(fd.error());
    if (!lock_exclusive(fd->get())) return false;
    // Deleted while still locked, so no lease can slip in between.
    if (::unlink(path.c_str()) != 0) return fail_os(errno);
    fd->reset();
    (void)flush_folder(path.parent_path());
    return true;
}

}  // namespace zr::files
