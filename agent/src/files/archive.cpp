#include "files/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "files/paths.hpp"
#include "files/protected_places.hpp"
#include "util/os_error.hpp"

namespace zr::files {
namespace {

constexpr size_t COPY_BUFFER_BYTES = 256 * 1024;       // streamed: no file is held whole
constexpr mode_t FOLDER_ENTRY_MODE = AE_IFDIR | 0755;  // the writer's default folder mode
constexpr mode_t FILE_ENTRY_MODE = AE_IFREG | 0644;

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Every entry is dated 1980-01-01 00:00:00, the earliest time the format holds; the writer
// turns the time into the local DOS date.
time_t zip_epoch() {
    std::tm t{};
    t.tm_year = 80;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// No extractor may read a name component as a path separator.
std::string entry_text(const std::string& raw) {
    std::string s = lossy_text(raw);
    for (auto& c : s)
        if (c == '\\') c = '_';
    return s;
}

class Writer {
  public:
    Result<> open(int fd) {
        a_.reset(archive_write_new());
        if (!a_) return fail("could not start the archive");
        if (archive_write_set_format_zip(a_.get()) != ARCHIVE_OK ||
            archive_write_zip_set_compression_deflate(a_.get()) != ARCHIVE_OK ||
            archive_write_set_options(a_.get(), "zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
            archive_write_set_bytes_in_last_block(a_.get(), 1) != ARCHIVE_OK ||
            archive_write_open_fd(a_.get(), fd) != ARCHIVE_OK)
            return error();
        return {};
    }

    Result<> folder(const std::string& name) { return header(name + "/", FOLDER_ENTRY_MODE, 0); }

    // Copies exactly `size` bytes of the open file into a new entry.
    Result<> file(const std::string& name, int fd, uint64_t size) {
        if (auto h = header(name, FILE_ENTRY_MODE, size); !h) return h;
        buf_.resize(COPY_BUFFER_BYTES);
        uint64_t left = size;
        while (left > 0) {
            ssize_t n = ::read(fd, buf_.data(), std::min<uint64_t>(left, buf_.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(fmt::format("could not read {}: {}", name, os_error_text(errno)));
            }
            if (n == 0)
                return fail(fmt::format(
                    "could not read {}: the file became shorter while it was read", name));
            if (archive_write_data(a_.get(), buf_.data(), static_cast<size_t>(n)) != n)
                return error();
            left -= static_cast<uint64_t>(n);
        }
        if (archive_write_finish_entry(a_.get()) != ARCHIVE_OK) return error();
        return {};
    }

    Result<> finish() {
        if (archive_write_close(a_.get()) != ARCHIVE_OK) return error();
        return {};
    }

  private:
    Result<> header(const std::string& name, mode_t mode, uint64_t size) {
        std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
        archive_entry_set_pathname_utf8(e.get(), name.c_str());
        archive_entry_set_mode(e.get(), mode);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
        archive_entry_set_mtime(e.get(), epoch_, 0);
        if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return error();
        return {};
    }
    std::unexpected<Error> error() {
        const char* s = archive_error_string(a_.get());
        int e = archive_errno(a_.get());
        if (e > 0 && (!s || !*s)) return fail_os(e);
        return fail(s && *s ? s : "the archive could not be written");
    }

    std::unique_ptr<struct archive, ArchiveFree> a_;
    std::vector<char> buf_;
    time_t epoch_ = zip_epoch();
};

bool hidden(const char* name) {
    return name[0] == '.';
}

Result<> zip_tree(Writer& w, const std::string& source) {
    struct Pending {
        std::string path;
        std::string prefix;
        ProtectedFilter guard;
    };
    std::vector<Pending> stack;
    stack.push_back({source, "", ProtectedFilter(source)});
    uint64_t total = 0;
    while (!stack.empty()) {
        Pending cur = std::move(stack.back());
        stack.pop_back();
        const std::string shown = cur.prefix.empty() ? lossy_text(source) : cur.prefix;
        int dfd = ::open(cur.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                               (cur.prefix.empty() ? 0 : O_NOFOLLOW));
        if (dfd < 0) return fail(fmt::format("could not read {}: {}", shown, os_error_text(errno)));
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dfd), ::closedir);
        if (!dir) {
            int err = errno;
            ::close(dfd);
            return fail(fmt::format("could not read {}: {}", shown, os_error_text(err)));
        }
        while (true) {
            errno = 0;
            dirent* d = ::readdir(dir.get());
            if (!d) {
                if (errno != 0)
                    return fail(fmt::format("could not read {}: {}", shown, os_error_text(errno)));
                break;
            }
            if (hidden(d->d_name) || cur.guard.excludes(d->d_name)) continue;
            std::string name = entry_text(d->d_name);
            std::string entry = cur.prefix.empty() ? name : cur.prefix + "/" + name;
            struct stat st {};
            if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(fmt::format("could not read {}: {}", entry, os_error_text(errno)));
            if (S_ISDIR(st.st_mode)) {
                if (auto r = w.folder(entry); !r) return r;
                std::string child = cur.path;
                if (child.back() != '/') child.push_back('/');
                child += d->d_name;
                stack.push_back({std::move(child), entry, cur.guard.child(d->d_name)});
                continue;
            }
            if (!S_ISREG(st.st_mode)) continue;  // links, pipes, sockets, devices: never opened
            uint64_t size = static_cast<uint64_t>(st.st_size);
            total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
            if (total > max_upload_bytes()) return fail("archive contents exceed transfer quota");
            Fd f(::openat(dfd, d->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (f.fd < 0)
                return fail(fmt::format("could not read {}: {}", entry, os_error_text(errno)));
            struct stat now {};
            if (::fstat(f.fd, &now) != 0)
                return fail(fmt::format("could not read {}: {}", entry, os_error_text(errno)));
            if (!S_ISREG(now.st_mode)) continue;  // swapped for something else since the listing
            if (auto r = w.file(entry, f.fd, static_cast<uint64_t>(now.st_size)); !r) return r;
        }
    }
    return {};
}

Result<> zip_into(Writer& w, const std::filesystem::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return fail_os(errno);
    if (S_ISDIR(st.st_mode)) {
        if (auto r = zip_tree(w, source.string()); !r) return r;
        return w.finish();
    }
    std::string name = entry_text(path_file_name(source).value_or("file"));
    if (!S_ISREG(st.st_mode))
        return fail(fmt::format("could not read {}: not a regular file or folder", name));
    if (static_cast<uint64_t>(st.st_size) > max_upload_bytes())
        return fail("archive source exceeds transfer quota");
    Fd f(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) return fail(fmt::format("could not read {}: {}", name, os_error_text(errno)));
    struct stat now {};
    if (::fstat(f.fd, &now) != 0 || !S_ISREG(now.st_mode))
        return fail(fmt::format("could not read {}: not a regular file or folder", name));
    if (auto r = w.file(name, f.fd, static_cast<uint64_t>(now.st_size)); !r) return r;
    return w.finish();
}

}  // namespace

Result<> zip_folder(const std::filesystem::path& source, const std::filesystem::path& archive) {
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail_os(errno);
    Result<> r;
    {
        Fd owned(fd);
        Writer w;
        r = w.open(fd);
        if (r) r = zip_into(w, source);
    }
    if (!r) ::unlink(archive.c_str());
    return r;
}

}  // namespace zr::files
