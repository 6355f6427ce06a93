#pragma once
// Downloads of a file, or of a folder as a zip archive, over the files channel: plain binary
// frames or checksummed chunks, resumable from an offset, one at a time per channel.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/async_lock.hpp"
#include "util/error.hpp"

namespace zr::files {

// What a download needs of the files channel.
class FilesSink {
  public:
    virtual ~FilesSink() = default;
    virtual Result<void> send_text(std::string_view text) = 0;
    virtual Result<void> send_binary(std::span<const uint8_t> bytes) = 0;
    virtual uint64_t buffered_amount() const = 0;
    // The channel is closing or closed.
    virtual bool closed() const = 0;
    // The largest message the viewer takes.
    virtual size_t max_message_size() const { return std::numeric_limits<size_t>::max(); }
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct ActiveDownload {
    std::string id;
    CancelFlag cancel;
    uint64_t generation = 0;
};

// The one active download of a files channel.
class ActiveDownloadSlot {
  public:
    // Flags the download held before, and holds a new one under the given id (or a new UUID).
    ActiveDownload set_active_download(std::optional<std::string> id);
    // Flags the held download when it has the id (any, without one); true when one was flagged.
    bool cancel_active_download(const std::optional<std::string>& id);
    // Empties the slot when it still holds that generation.
    void clear_active_download(uint64_t generation);

  private:
    std::mutex mu_;
    std::optional<ActiveDownload> held_;
    uint64_t counter_ = 0;
};

// The refusal of anything but a regular file or a folder (a device, a pipe, a socket).
inline constexpr const char* NOT_A_FILE_OR_FOLDER = "only files and folders can be downloaded";

inline constexpr size_t DOWNLOAD_CHUNK_PAYLOAD = 15999;  // plus the flag byte: 16,000-byte frames
inline constexpr uint64_t DOWNLOAD_BUFFER_THRESHOLD = 8388608;  // keep at most about 8 MiB queued

// How long a chunk may wait for the channel to drain, and how often it looks.
struct DrainTimings {
    std::chrono::milliseconds limit{30000};
    std::chrono::milliseconds poll{15};
};

struct DownloadJob {
    std::string id;
    std::string path;
    std::shared_ptr<AsyncLock> download_lock;
    CancelFlag cancel;
    std::shared_ptr<FilesSink> channel;
    std::shared_ptr<ActiveDownloadSlot> slot;
    uint64_t generation = 0;
    uint64_t offset = 0;
    bool checksummed = false;
    DrainTimings timings{};
    std::string session_id;  // the full id: whose receipt tells of a finished download
};

// Waits its turn on the channel's lock, sends the download, tells the session's receipt once the
// whole of it went, then clears the slot.
boost::asio::awaitable<void> download_task(DownloadJob job);

// The body of one download: every outcome is a message to the viewer, a log line or a silent stop.
// Gives the name the viewer got once the whole download went, nothing otherwise.
boost::asio::awaitable<std::optional<std::string>> download_sender(
    std::string path, std::string id, std::shared_ptr<FilesSink> channel, CancelFlag cancel,
    uint64_t offset, bool checksummed, DrainTimings timings = {});

// The name offered to the viewer: the given one, else the path's last component, else "download".
std::string download_file_name(const std::optional<std::string>& name, const std::string& path);

}  // namespace zr::files
