#pragma once
// The files data channel: requests taken in one at a time in arrival order and dispatched to
// listings, totals, file operations and downloads.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/download.hpp"
#include "files/upload_channel.hpp"
#include "util/async_queue.hpp"
#include "util/json.hpp"
#include "webrtc/data_channel.hpp"

namespace zr::files {

// One files channel's state.
struct FilesChannelState {
    std::string short_id;    // the session's, for log lines
    std::string session_id;  // the full id, owner of the channel's upload leases
    std::shared_ptr<FilesSink> sink;
    std::shared_ptr<ActiveDownloadSlot> downloads = std::make_shared<ActiveDownloadSlot>();
    std::shared_ptr<AsyncLock> download_lock;
    std::shared_ptr<UploadSlot> uploads = std::make_shared<UploadSlot>();
    AsyncQueue<webrtc::DataChannelMessage> inbox;
    std::atomic<bool> reader_started{false};
};

std::shared_ptr<FilesChannelState> make_files_channel_state(std::string short_id,
                                                            std::string session_id,
                                                            std::shared_ptr<FilesSink> sink);

// A files sink over a data channel that the sink does not keep alive.
std::shared_ptr<FilesSink> data_channel_sink(std::weak_ptr<webrtc::DataChannel> channel);

// Handles one message to its end (replies sent; a download only started).
boost::asio::awaitable<void> files_channel_handler(std::shared_ptr<FilesChannelState> state,
                                                   webrtc::DataChannelMessage message);

// Queues a message; the channel's reader handles them in order.
void files_message_callback(std::shared_ptr<FilesChannelState> state,
                            webrtc::DataChannelMessage message);

// The close callback: stops the channel's download, pauses its upload, ends its reader.
void pause_uploads_on_close(const std::shared_ptr<FilesChannelState>& state);

// The "ls-result" reply as text messages of at most `limit` bytes: one when it fits; else a run
// of "ls-result" messages with the reply's other keys and consecutive slices of its entries, all
// but the last marked "more": true, for the viewer to join.
std::vector<std::string> listing_messages(const json& reply, size_t limit);

// The checksum flag of a "download" request.
bool download_checksummed(const json& request);

// Points the session's files hooks here.
void install_files_hooks();

}  // namespace zr::files
