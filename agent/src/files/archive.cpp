#include "files/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "files/folder_reader.hpp"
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

bool hidden(const std::string& name) {
    return name[0] == '.';
}

Result<> zip_tree(Writer& w, const OpenedItem& source, const std::string& shown_root,
                  const ProtectedSet& guard) {
    // Folders are opened through the folder they were listed in, never by a path again: a
    // rename or a link put in between cannot lead the walk anywhere else.
    struct Pending {
        std::shared_ptr<OwnedFd> parent;
        std::string name;
        std::string prefix;
    };
    std::vector<Pending> stack;
    stack.push_back({std::make_shared<OwnedFd>(::dup(source.fd.get())), ".", ""});
    uint64_t total = 0;
    while (!stack.empty()) {
        Pending cur = std::move(stack.back());
        stack.pop_back();
        const std::string& shown = cur.prefix.empty() ? shown_root : cur.prefix;
        auto reader = FolderReader::child(cur.parent->get(), cur.name.c_str());
        if (reader.open_error())
            return fail(
                fmt::format("could not read {}: {}", shown, os_error_text(reader.open_error())));
        struct stat here {};
        if (::fstat(reader.fd(), &here) != 0)
            return fail(fmt::format("could not read {}: {}", shown, os_error_text(errno)));
        if (guard.inside(here)) continue;  // swapped for a protected one since it was listed
        auto here_fd = std::make_shared<OwnedFd>(::dup(reader.fd()));
        while (auto e = reader.next()) {
            if (hidden(e->name)) continue;
            std::string name = zip_entry_name(e->name);
            std::string entry = cur.prefix.empty() ? name : cur.prefix + "/" + name;
            if (e->stat_error)
                return fail(
                    fmt::format("could not read {}: {}", entry, os_error_text(e->stat_error)));
            if (guard.inside(e->st)) continue;
            if (S_ISDIR(e->st.st_mode)) {
                if (auto r = w.folder(entry); !r) return r;
                stack.push_back({here_fd, std::move(e->name), std::move(entry)});
                continue;
            }
            if (!S_ISREG(e->st.st_mode)) continue;  // links, pipes, sockets, devices: never opened
            uint64_t size = static_cast<uint64_t>(e->st.st_size);
            total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
            if (total > max_upload_bytes()) return fail("archive contents exceed transfer quota");
            OwnedFd f(::openat(reader.fd(), e->name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!f) return fail(fmt::format("could not read {}: {}", entry, os_error_text(errno)));
            struct stat now {};
            if (::fstat(f.get(), &now) != 0)
                return fail(fmt::format("could not read {}: {}", entry, os_error_text(errno)));
            // Swapped for something else since the listing: judged as what was opened.
            if (!S_ISREG(now.st_mode) || guard.inside(now)) continue;
            if (auto r = w.file(entry, f.get(), static_cast<uint64_t>(now.st_size)); !r) return r;
        }
        if (reader.read_error())
            return fail(
                fmt::format("could not read {}: {}", shown, os_error_text(reader.read_error())));
    }
    return {};
}

Result<> zip_into(Writer& w, const OpenedItem& source, const std::string& file_name,
                  const std::string& shown_root, const ProtectedSet& guard) {
    if (guard.item_inside(source.fd.get())) return fail(PROTECTED_PLACE_ERROR);
    if (source.folder()) {
        if (auto r = zip_tree(w, source, shown_root, guard); !r) return r;
        return w.finish();
    }
    std::string name = zip_entry_name(file_name);
    if (!source.regular())
        return fail(fmt::format("could not read {}: not a regular file or folder", name));
    if (static_cast<uint64_t>(source.st.st_size) > max_upload_bytes())
        return fail("archive source exceeds transfer quota");
    auto f = reopen_item(source, O_RDONLY | O_NONBLOCK);
    if (!f) return fail(fmt::format("could not read {}: {}", name, f.error().text()));
    struct stat now {};
    if (::fstat(f->get(), &now) != 0 || !S_ISREG(now.st_mode))
        return fail(fmt::format("could not read {}: not a regular file or folder", name));
    if (auto r = w.file(name, f->get(), static_cast<uint64_t>(now.st_size)); !r) return r;
    return w.finish();
}

}  // namespace

Result<> zip_opened(const OpenedItem& source, const std::string& file_name, int out) {
    Writer w;
    if (auto r = w.open(out); !r) return r;
    return zip_into(w, source, file_name, lossy_text(file_name), ProtectedSet::read());
}

Result<> zip_folder(const std::filesystem::path& source, const std::filesystem::path& archive) {
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail_os(errno);
    Result<> r;
    {
        OwnedFd owned(fd);
        auto item = open_item(source);
        if (!item)
            r = std::unexpected(item.error());
        else
            r = zip_opened(*item, path_file_name(source).value_or("file"), fd);
    }
    if (!r) ::unlink(archive.c_str());
    return r;
}

}  // namespace zr::files
