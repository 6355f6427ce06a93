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
#include "files/owned_fd.hpp"
#include "files/paths.hpp"
#include "files/protected_places.hpp"
#include "session/receipt.hpp"
#include "util/json.hpp"
#include "util/logging.hpp"
#include "util/os_error.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace zr::files {
namespace {

namespace asio = boost::asio;
constexpr const char* LOG = "zr_agent::files";
constexpr unsigned CHUNKS_PER_YIELD = 16;  // lets the worker's other tasks in during a long send

// What a download reads: the opened and judged file, or the archive of the opened folder.
struct DownloadSource {
    OpenedItem item;
    std::shared_ptr<OwnedFd> file;  // none for a folder until it is archived
};

// Opens first, then judges what was opened: no rename or link between a check and the use.
Result<DownloadSource> open_download_source(const std::string& path) {
    if (holds_nul(path)) return fail(NUL_IN_PATH_ERROR);
    auto item = open_item(path);
    if (!item) return std::unexpected(item.error());
    if (ProtectedSet::read().item_inside(item->fd.get())) return fail(PROTECTED_PLACE_ERROR);
    DownloadSource src{std::move(*item), nullptr};
    if (src.item.folder()) return src;
    // A device or a pipe has no end to hash and no size to send.
    if (!src.item.regular()) return fail(NOT_A_FILE_OR_FOLDER);
    auto file = reopen_item(src.item, O_RDONLY | O_NONBLOCK);
    if (!file) return std::unexpected(file.error());
    src.file = std::make_shared<OwnedFd>(std::move(*file));
    return src;
}

struct OpenJob {
    std::string path;
    Result<DownloadSource> operator()() const { return open_download_source(path); }
};

struct ZipJob {
    std::shared_ptr<DownloadSource> source;
    std::string path;
    Result<DownloadArchive> operator()() const {
        return zip_folder_for_download(source->item, path);
    }
};

// A job on the blocking pool whose abnormal end (it threw) reads as the error `abnormal`.
template <typename Job>
asio::awaitable<std::invoke_result_t<Job>> on_blocking_pool(Job job, const char* abnormal) {
    std::optional<std::invoke_result_t<Job>> r;
    try {
        r = co_await run_blocking(std::move(job));
    } catch (...) {
    }
    if (!r) co_return fail(abnormal);
    co_return std::move(*r);
}

bool flagged(const CancelFlag& c) {
    return c->load();
}

// The open file's SHA-256 in lower-case hex, hashed on the blocking pool; the cancel flag stops
// it. A job that ends by an exception fails with its text.
asio::awaitable<Result<std::string>> whole_file_digest(std::shared_ptr<OwnedFd> file,
                                                       CancelFlag cancel) {
    std::optional<Result<Digest>> d;
    std::string abnormal = "the hashing job ended abnormally";
    try {
        d = co_await open_file_sha256_task(std::move(file), std::move(cancel));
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
    if (!flagged(job.cancel)) {
        auto delivered = co_await download_sender(job.path, job.id, job.channel, job.cancel,
                                                  job.offset, job.checksummed, job.timings);
        if (delivered) add_receipt_line(job.session_id, receipt_copied_from_line(*delivered));
    }
    job.slot->clear_active_download(job.generation);
}

asio::awaitable<std::optional<std::string>> download_sender(std::string path, std::string id,
                                                            std::shared_ptr<FilesSink> channel,
                                                            CancelFlag cancel, uint64_t offset,
                                                            bool checksummed,
                                                            DrainTimings timings) {
    auto send_json = [&](const json& v) { return channel->send_text(to_compact(v)); };
    auto failed = [&](const std::string& error) {
        (void)send_json({{"t", "download-error"}, {"id", id}, {"error", error}});
    };
    if (flagged(cancel)) co_return std::nullopt;

    // Jobs are named: g++ 12 destroys a temporary in a co_await expression twice.
    OpenJob open_job{path};
    auto opened =
        co_await on_blocking_pool(std::move(open_job), "the download could not be opened");
    if (!opened) {
        failed(opened.error().text());
        co_return std::nullopt;
    }
    auto source = std::make_shared<DownloadSource>(std::move(*opened));

    std::string current = path;
    std::optional<std::string> offered;
    if (source->item.folder()) {
        if (offset != 0) {
            failed("folder archives cannot resume because they are generated on demand");
            co_return std::nullopt;
        }
        (void)send_json({{"t", "download-zipping"}, {"id", id}});
        ZipJob zip_job{source, path};
        auto zipped =
            co_await on_blocking_pool(std::move(zip_job), "could not archive that folder");
        if (!zipped) {
            failed(zipped.error().text());
            co_return std::nullopt;
        }
        auto& z = *zipped;
        ZR_INFO(LOG, "download: zipped {} -> {}", path, z.path.string());
        source->file = std::make_shared<OwnedFd>(std::move(z.file));
        current = z.path.string();
        offered = z.name;
    }

    if (flagged(cancel)) co_return std::nullopt;
    const int fd = source->file->get();
    struct stat meta {};
    const uint64_t size = ::fstat(fd, &meta) == 0 ? static_cast<uint64_t>(meta.st_size) : 0;
    const uint64_t quota = max_upload_bytes();
    if (size > quota) {
        failed(fmt::format("download is larger than the {} transfer quota", human_size(quota)));
        co_return std::nullopt;
    }
    if (offset > size) {
        failed("resume offset is beyond the end of the file");
        co_return std::nullopt;
    }
    if (offset != 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        failed("could not seek to the resume offset");
        co_return std::nullopt;
    }
    const std::string name = download_file_name(offered, current);

    std::string start_digest;
    if (checksummed) {
        auto d = co_await whole_file_digest(source->file, cancel);
        if (flagged(cancel)) co_return std::nullopt;
        if (!d) {
            failed(d.error().text());
            co_return std::nullopt;
        }
        start_digest = std::move(*d);
    }

    if (flagged(cancel)) co_return std::nullopt;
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
            ZR_INFO(LOG, "download: stopped early at the viewer's request");
            co_return std::nullopt;
        }
        if (position >= size) {
            if (!checksummed) {
                const uint8_t closing = 1;
                if (!channel->send_binary({&closing, 1})) co_return std::nullopt;
                co_return name;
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
            auto d = co_await whole_file_digest(source->file, cancel);
            if (flagged(cancel)) co_return std::nullopt;
            if (!d) {
                failed(d.error().text());
                co_return std::nullopt;
            }
            const std::string end_digest = std::move(*d);
            if (end_digest != start_digest) {
                failed("source file changed while it was downloading");
                co_return std::nullopt;
            }
            if (!send_json({{"t", "download-done"}, {"id", id}, {"sha256", end_digest}}))
                co_return std::nullopt;
            co_return name;
        }

        // The chunk is read straight behind the flag byte of its frame.
        size_t want =
            static_cast<size_t>(std::min<uint64_t>(DOWNLOAD_CHUNK_PAYLOAD, size - position));
        ssize_t got;
        do {
            got = ::read(fd, frame.data() + 1, want);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            failed(os_error_text(errno));
            co_return std::nullopt;
        }
        if (got == 0) {
            failed("file changed or ended during download");
            co_return std::nullopt;
        }
        const size_t len = static_cast<size_t>(got);
        const auto deadline = std::chrono::steady_clock::now() + timings.limit;

        while (channel->buffered_amount() > DOWNLOAD_BUFFER_THRESHOLD) {
            if (channel->closed() || flagged(cancel)) co_return std::nullopt;
            if (std::chrono::steady_clock::now() >= deadline) {
                failed("download send buffer did not drain within 30 seconds");
                co_return std::nullopt;
            }
            timer.expires_after(timings.poll);
            co_await timer.async_wait(asio::use_awaitable);
            since_yield = 0;
        }
        if (flagged(cancel)) co_return std::nullopt;

        const bool last = position + len >= size;  // position + len never exceeds size here
        std::span<const uint8_t> payload(frame.data() + 1, len);
        if (checksummed) {
            auto sent = send_json({{"t", "download-chunk"},
                                   {"id", id},
                                   {"offset", position},
                                   {"size", len},
                                   {"sha256", hex_lower(sha256_bytes(payload))},
                                   {"last", last}});
            if (!sent) co_return std::nullopt;
        }
        frame[0] = checksummed && last ? 1 : 0;
        if (!channel->send_binary({frame.data(), len + 1})) co_return std::nullopt;
        position += len;
        sent_any = true;
        if (++since_yield >= CHUNKS_PER_YIELD) {
            since_yield = 0;
            co_await asio::post(ex, asio::use_awaitable);
        }
    }
}

}  // namespace zr::files
