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
constexpr size_t FRAME_FLAG_BYTES = 1;     // every binary frame starts with its flag byte
constexpr uint8_t LAST_FRAME_FLAG = 1;     // the flag of the frame that ends a download
constexpr int CHECKSUMMED_PROTOCOL = 2;    // what "download-begin" names checksummed chunks by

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

// One download from its open to its last frame, in named steps. A step answers whether the
// download goes on; one that stops it has told the viewer why, or stops silently on a cancel or
// a channel that went.
class DownloadRun {
  public:
    DownloadRun(std::string path, std::string id, std::shared_ptr<FilesSink> channel,
                CancelFlag cancel, uint64_t offset, bool checksummed, DrainTimings timings)
        : path_(std::move(path)),
          id_(std::move(id)),
          channel_(std::move(channel)),
          cancel_(std::move(cancel)),
          offset_(offset),
          checksummed_(checksummed),
          timings_(timings) {}

    // The name the viewer got once the whole download went.
    asio::awaitable<std::optional<std::string>> run() {
        // Each step's answer is kept before it is tested: `if (!co_await step()) co_return ...`
        // crashed here under g++ 12.
        if (canceled()) co_return std::nullopt;
        bool going = co_await open_source();
        if (going && source_->item.folder()) going = co_await archive_folder();
        going = going && !canceled() && measure_and_seek();
        if (going && checksummed_) going = co_await hash_at_start();
        if (!going || canceled()) co_return std::nullopt;
        send_begin();
        going = co_await send_body();
        if (going) going = co_await finish();
        if (!going) co_return std::nullopt;
        co_return name_;
    }

  private:
    bool canceled() const { return flagged(cancel_); }
    Result<void> send_json(const json& v) { return channel_->send_text(to_compact(v)); }
    void failed(const std::string& error) {
        (void)send_json({{"t", "download-error"}, {"id", id_}, {"error", error}});
    }
    Result<void> send_closing_frame() {
        const uint8_t closing = LAST_FRAME_FLAG;
        return channel_->send_binary({&closing, FRAME_FLAG_BYTES});
    }

    asio::awaitable<bool> open_source() {
        // Jobs are named: g++ 12 destroys a temporary in a co_await expression twice.
        OpenJob open_job{path_};
        auto opened =
            co_await on_blocking_pool(std::move(open_job), "the download could not be opened");
        if (!opened) {
            failed(opened.error().text());
            co_return false;
        }
        source_ = std::make_shared<DownloadSource>(std::move(*opened));
        current_ = path_;
        co_return true;
    }

    // A folder goes as a zip archive made now, so it has no earlier bytes to resume from.
    asio::awaitable<bool> archive_folder() {
        if (offset_ != 0) {
            failed("folder archives cannot resume because they are generated on demand");
            co_return false;
        }
        (void)send_json({{"t", "download-zipping"}, {"id", id_}});
        ZipJob zip_job{source_, path_};
        auto zipped =
            co_await on_blocking_pool(std::move(zip_job), "could not archive that folder");
        if (!zipped) {
            failed(zipped.error().text());
            co_return false;
        }
        auto& z = *zipped;
        ZR_INFO(LOG, "download: zipped {} -> {}", path_, z.path.string());
        source_->file = std::make_shared<OwnedFd>(std::move(z.file));
        current_ = z.path.string();
        offered_ = z.name;
        co_return true;
    }

    // The size within the quota, the resume offset within the file and the file read from it.
    bool measure_and_seek() {
        fd_ = source_->file->get();
        struct stat meta {};
        size_ = ::fstat(fd_, &meta) == 0 ? static_cast<uint64_t>(meta.st_size) : 0;
        const uint64_t quota = max_upload_bytes();
        if (size_ > quota) {
            failed(fmt::format("download is larger than the {} transfer quota", human_size(quota)));
            return false;
        }
        if (offset_ > size_) {
            failed("resume offset is beyond the end of the file");
            return false;
        }
        if (offset_ != 0 && ::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) {
            failed("could not seek to the resume offset");
            return false;
        }
        name_ = download_file_name(offered_, current_);
        return true;
    }

    asio::awaitable<bool> hash_at_start() {
        auto d = co_await whole_file_digest(source_->file, cancel_);
        if (canceled()) co_return false;
        if (!d) {
            failed(d.error().text());
            co_return false;
        }
        start_digest_ = std::move(*d);
        co_return true;
    }

    void send_begin() {
        if (checksummed_)
            (void)send_json({{"t", "download-begin"},
                             {"id", id_},
                             {"name", name_},
                             {"offset", offset_},
                             {"protocol", CHECKSUMMED_PROTOCOL},
                             {"sha256", start_digest_},
                             {"size", size_}});
        else
            (void)send_json({{"t", "download-begin"}, {"name", name_}, {"size", size_}});
    }

    // Every chunk from the offset to the end, each read straight behind the flag byte of its
    // frame; true when the last one went.
    asio::awaitable<bool> send_body() {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex);
        std::vector<uint8_t> frame(FRAME_FLAG_BYTES + DOWNLOAD_CHUNK_PAYLOAD);
        position_ = offset_;
        unsigned since_yield = 0;
        while (true) {
            if (canceled()) {
                ZR_INFO(LOG, "download: stopped early at the viewer's request");
                co_return false;
            }
            if (position_ >= size_) co_return true;
            auto got = read_chunk(frame);
            if (!got) co_return false;
            const size_t len = *got;
            bool waited = false;
            const bool room = co_await wait_for_room(timer, waited);
            if (!room) co_return false;
            if (waited) since_yield = 0;
            if (canceled()) co_return false;
            if (!send_chunk(frame, len)) co_return false;
            if (++since_yield >= CHUNKS_PER_YIELD) {
                since_yield = 0;
                co_await asio::post(ex, asio::use_awaitable);
            }
        }
    }

    // The next chunk's bytes into `frame` behind its flag byte; a file that ended early or
    // could not be read stops the download.
    std::optional<size_t> read_chunk(std::vector<uint8_t>& frame) {
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(DOWNLOAD_CHUNK_PAYLOAD, size_ - position_));
        ssize_t got;
        do {
            got = ::read(fd_, frame.data() + FRAME_FLAG_BYTES, want);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            failed(os_error_text(errno));
            return std::nullopt;
        }
        if (got == 0) {
            failed("file changed or ended during download");
            return std::nullopt;
        }
        return static_cast<size_t>(got);
    }

    // Waits while the channel holds more than the threshold, at most the drain limit.
    asio::awaitable<bool> wait_for_room(asio::steady_timer& timer, bool& waited) {
        const auto deadline = std::chrono::steady_clock::now() + timings_.limit;
        while (channel_->buffered_amount() > DOWNLOAD_BUFFER_THRESHOLD) {
            if (channel_->closed() || canceled()) co_return false;
            if (std::chrono::steady_clock::now() >= deadline) {
                failed("download send buffer did not drain within 30 seconds");
                co_return false;
            }
            timer.expires_after(timings_.poll);
            co_await timer.async_wait(asio::use_awaitable);
            waited = true;
        }
        co_return true;
    }

    // One chunk: its checked header first when checksummed, then its frame.
    bool send_chunk(std::vector<uint8_t>& frame, size_t len) {
        const bool last = position_ + len >= size_;  // position + len never exceeds size here
        std::span<const uint8_t> payload(frame.data() + FRAME_FLAG_BYTES, len);
        if (checksummed_) {
            auto sent = send_json({{"t", "download-chunk"},
                                   {"id", id_},
                                   {"offset", position_},
                                   {"size", len},
                                   {"sha256", hex_lower(sha256_bytes(payload))},
                                   {"last", last}});
            if (!sent) return false;
        }
        frame[0] = checksummed_ && last ? LAST_FRAME_FLAG : 0;
        if (!channel_->send_binary({frame.data(), len + FRAME_FLAG_BYTES})) return false;
        position_ += len;
        sent_any_ = true;
        return true;
    }

    // Plain: the closing frame. Checksummed: an empty file's one chunk, then the whole file
    // hashed again, so a source that changed while it went is never reported as done.
    asio::awaitable<bool> finish() {
        if (!checksummed_) co_return bool(send_closing_frame());
        if (!sent_any_) {
            (void)send_json({{"t", "download-chunk"},
                             {"id", id_},
                             {"offset", position_},
                             {"size", 0},
                             {"sha256", hex_lower(sha256_bytes({}))},
                             {"last", true}});
            (void)send_closing_frame();
        }
        auto d = co_await whole_file_digest(source_->file, cancel_);
        if (canceled()) co_return false;
        if (!d) {
            failed(d.error().text());
            co_return false;
        }
        if (*d != start_digest_) {
            failed("source file changed while it was downloading");
            co_return false;
        }
        co_return bool(send_json({{"t", "download-done"}, {"id", id_}, {"sha256", *d}}));
    }

    const std::string path_;
    const std::string id_;
    const std::shared_ptr<FilesSink> channel_;
    const CancelFlag cancel_;
    const uint64_t offset_;
    const bool checksummed_;
    const DrainTimings timings_;

    std::shared_ptr<DownloadSource> source_;
    std::string current_;                 // what is read: the path, or the folder's archive
    std::optional<std::string> offered_;  // the archive's name for a folder
    std::string name_;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    std::string start_digest_;
    bool sent_any_ = false;
};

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
    DownloadRun download(std::move(path), std::move(id), std::move(channel), std::move(cancel),
                         offset, checksummed, timings);
    auto delivered = co_await download.run();
    co_return delivered;
}

}  // namespace zr::files
