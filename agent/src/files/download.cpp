#include "files/download.hpp"

// g++ 12 reports Asio's coroutine frame allocator as mismatched; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

#include "files/digest.hpp"
#include "files/file_ops.hpp"
#include "files/paths.hpp"
#include "files/protected_places.hpp"
#include "util/json.hpp"
#include "util/logging.hpp"
#include "util/os_error.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace zr::files {
namespace {

namespace asio = boost::asio;
constexpr const char* TARGET = "zr_agent::files";
constexpr unsigned CHUNKS_PER_YIELD = 16;  // lets the worker's other tasks in during a long send

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The temporary archive of a folder download goes when the download ends, however it ends.
struct TempArchive {
    std::optional<std::filesystem::path> path;
    ~TempArchive() {
        if (path) ::unlink(path->c_str());
    }
};

struct ZipJob {
    std::string path;
    Result<DownloadArchive> operator()() const { return zip_folder_for_download(path); }
};

bool flagged(const CancelFlag& c) {
    return c->load();
}

// The file's SHA-256 in lower-case hex, hashed on the blocking pool; a job that ends by an
// exception fails with its text.
asio::awaitable<Result<std::string>> whole_file_digest(std::filesystem::path path) {
    std::optional<Result<Digest>> d;
    std::string abnormal = "the hashing job ended abnormally";
    try {
        d = co_await file_sha256_task(std::move(path));
    } catch (const std::exception& e) {
        abnormal = e.what();
    } catch (...) {
    }
    if (!d) co_return fail(abnormal);
    if (!*d) co_return std::unexpected(d->error());
    co_return hex_lower(**d);
}

}  // namespace

ActiveDownload ActiveDownloadSlot::set_active_download(std::optional<std::string> id) {
    std::lock_guard lk(mu_);
    if (held_) held_->cancel->store(true);
    if (++counter_ == 0) ++counter_;
    ActiveDownload d{id ? std::move(*id) : new_uuid_string(),
                     std::make_shared<std::atomic<bool>>(false), counter_};
    held_ = d;
    return d;
}

bool ActiveDownloadSlot::cancel_active_download(const std::optional<std::string>& id) {
    std::lock_guard lk(mu_);
    if (!held_ || (id && *id != held_->id)) return false;
    held_->cancel->store(true);
    return true;
}

void ActiveDownloadSlot::clear_active_download(uint64_t generation) {
    std::lock_guard lk(mu_);
    if (held_ && held_->generation == generation) held_.reset();
}

std::string download_file_name(const std::optional<std::string>& name, const std::string& path) {
    if (name) return *name;
    if (auto last = path_file_name(path)) return lossy_text(*last);
    return "download";
}

asio::awaitable<void> download_task(DownloadJob job) {
    auto guard = co_await job.download_lock->lock();
    if (!flagged(job.cancel))
        co_await download_sender(job.path, job.id, job.channel, job.cancel, job.offset,
                                 job.checksummed, job.timings);
    job.slot->clear_active_download(job.generation);
}

asio::awaitable<void> download_sender(std::string path, std::string id,
                                      std::shared_ptr<FilesSink> channel, CancelFlag cancel,
                                      uint64_t offset, bool checksummed, DrainTimings timings) {
    auto send_json = [&](const json& v) { return channel->send_text(to_compact(v)); };
    auto failed = [&](const std::string& error) {
        (void)send_json({{"t", "download-error"}, {"id", id}, {"error", error}});
    };
    if (flagged(cancel)) co_return;
    if (is_protected(path)) {
        failed(PROTECTED_PLACE_ERROR);
        co_return;
    }

    std::string current = path;
    std::optional<std::string> offered;
    TempArchive archive;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (offset != 0) {
            failed("folder archives cannot resume because they are generated on demand");
            co_return;
        }
        (void)send_json({{"t", "download-zipping"}, {"id", id}});
        std::optional<Result<DownloadArchive>> zipped;
        try {
            ZipJob job{path};
            zipped = co_await run_blocking(std::move(job));
        } catch (...) {
        }
        if (!zipped) {
            failed("could not archive that folder");
            co_return;
        }
        if (!*zipped) {
            failed(zipped->error().text());
            co_return;
        }
        auto& z = **zipped;
        ZR_INFO(TARGET, "download: zipped {} -> {}", path, z.path.string());
        archive.path = z.path;
        current = z.path.string();
        offered = z.name;
    }

    if (flagged(cancel)) co_return;
    // Non-blocking open: a pipe put at the path must not hold the download.
    Fd file{::open(current.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        failed(os_error_text(errno));
        co_return;
    }
    if (flagged(cancel)) co_return;
    struct stat meta {};
    if (::fstat(file.fd, &meta) != 0) {
        failed(os_error_text(errno));
        co_return;
    }
    const uint64_t size = S_ISREG(meta.st_mode) ? static_cast<uint64_t>(meta.st_size) : 0;
    const uint64_t quota = max_upload_bytes();
    if (size > quota) {
        failed(fmt::format("download is larger than the {} transfer quota", human_size(quota)));
        co_return;
    }
    if (offset > size) {
        failed("resume offset is beyond the end of the file");
        co_return;
    }
    if (offset != 0 && ::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        failed("could not seek to the resume offset");
        co_return;
    }
    const std::string name = download_file_name(offered, current);

    std::string start_digest;
    if (checksummed) {
        auto d = co_await whole_file_digest(current);
        if (!d) {
            failed(d.error().text());
            co_return;
        }
        start_digest = std::move(*d);
    }

    if (flagged(cancel)) co_return;
    if (checksummed)
        (void)send_json({{"t", "download-begin"},
                         {"id", id},
                         {"name", name},
                         {"offset", offset},
                         {"protocol", 2},
                         {"sha256", start_digest},
                         {"size", size}});
    else
        (void)send_json({{"t", "download-begin"}, {"name", name}, {"size", size}});

    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    std::vector<uint8_t> frame(DOWNLOAD_CHUNK_PAYLOAD + 1);
    uint64_t position = offset;
    bool sent_any = false;
    unsigned since_yield = 0;
    while (true) {
        if (flagged(cancel)) {
            ZR_INFO(TARGET, "download: stopped early at the viewer's request");
            co_return;
        }
        if (position >= size) {
            if (!checksummed) {
                const uint8_t closing = 1;
                (void)channel->send_binary({&closing, 1});
                co_return;
            }
            if (!sent_any) {
                (void)send_json({{"t", "download-chunk"},
                                 {"id", id},
                                 {"offset", position},
                                 {"size", 0},
                                 {"sha256", hex_lower(sha256_bytes({}))},
                                 {"last", true}});
                const uint8_t closing = 1;
                (void)channel->send_binary({&closing, 1});
            }
            auto d = co_await whole_file_digest(current);
            if (!d) {
                failed(d.error().text());
                co_return;
            }
            const std::string end_digest = std::move(*d);
            if (end_digest != start_digest) {
                failed("source file changed while it was downloading");
                co_return;
            }
            (void)send_json({{"t", "download-done"}, {"id", id}, {"sha256", end_digest}});
            co_return;
        }

        // The chunk is read straight behind the flag byte of its frame.
        size_t want =
            static_cast<size_t>(std::min<uint64_t>(DOWNLOAD_CHUNK_PAYLOAD, size - position));
        ssize_t got;
        do {
            got = ::read(file.fd, frame.data() + 1, want);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            failed(os_error_text(errno));
            co_return;
        }
        if (got == 0) {
            failed("file changed or ended during download");
            co_return;
        }
        const size_t len = static_cast<size_t>(got);
        const auto deadline = std::chrono::steady_clock::now() + timings.limit;

        while (channel->buffered_amount() > DOWNLOAD_BUFFER_THRESHOLD) {
            if (channel->closed() || flagged(cancel)) co_return;
            if (std::chrono::steady_clock::now() >= deadline) {
                failed("download send buffer did not drain within 30 seconds");
                co_return;
            }
            timer.expires_after(timings.poll);
            co_await timer.async_wait(asio::use_awaitable);
            since_yield = 0;
        }
        if (flagged(cancel)) co_return;

        const bool last = position + len >= size;  // position + len never exceeds size here
        std::span<const uint8_t> payload(frame.data() + 1, len);
        if (checksummed) {
            auto sent = send_json({{"t", "download-chunk"},
                                   {"id", id},
                                   {"offset", position},
                                   {"size", len},
                                   {"sha256", hex_lower(sha256_bytes(payload))},
                                   {"last", last}});
            if (!sent) co_return;
        }
        frame[0] = checksummed && last ? 1 : 0;
        if (!channel->send_binary({frame.data(), len + 1})) co_return;
        position += len;
        sent_any = true;
        if (++since_yield >= CHUNKS_PER_YIELD) {
            since_yield = 0;
            co_await asio::post(ex, asio::use_awaitable);
        }
    }
}

}  // namespace zr::files
