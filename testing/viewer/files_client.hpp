#pragma once
// A viewer's side of the "files" channel: sends requests and takes the agent's replies and
// download frames apart, checking each checksummed chunk as it comes.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"
#include "webrtc/data_channel.hpp"

namespace zr::testing {

class FilesClient {
  public:
    // Takes over the channel's messages (the viewer's record no longer sees them).
    static std::shared_ptr<FilesClient> attach(std::shared_ptr<webrtc::DataChannel> channel);

    Result<void> send(const json& request);
    // The next text reply, skipping nothing; nullopt after the timeout.
    std::optional<json> next_text(std::chrono::milliseconds timeout);
    // The next "ls-result" whole: a listing sent in parts (each but the last marked "more") is
    // joined; the count of parts is kept under "parts". Other texts before it are passed over.
    std::optional<json> next_listing(std::chrono::milliseconds timeout);

    struct Download {
        std::vector<json> texts;  // every text message of the download, in order
        std::optional<json> begin, done, error;
        std::string data;                   // the payload bytes, when kept
        uint64_t bytes = 0;                 // payload bytes received
        std::string sha256;                 // of the payload bytes received
        size_t frames = 0;                  // binary frames, the closing frame included
        std::vector<std::string> problems;  // chunk digests, offsets or flags that did not match
        bool ended = false;                 // done, error or the closing frame arrived
        std::vector<json> skipped;  // texts of earlier downloads passed over (with `expect_id`)
        size_t skipped_frames = 0;
    };
    // Sends the request and collects until the download ends (or the timeout passes). With
    // `expect_id`, what comes before the first message carrying that id is passed over.
    Download download(const json& request, std::chrono::milliseconds timeout, bool keep_data = true,
                      std::optional<std::string> expect_id = std::nullopt);
    // Collects the next download's messages without sending anything.
    Download receive_download(std::chrono::milliseconds timeout, bool keep_data = true,
                              std::optional<std::string> expect_id = std::nullopt);

    // Uploads. A protocol-2 chunk: flags (bit 7, bit 0 for the last), the offset big-endian,
    // the payload's SHA-256 (spoilt on request), then the payload.
    static std::vector<uint8_t> upload_chunk(uint64_t offset, std::string_view payload, bool final,
                                             bool spoil_digest = false);
    Result<void> send_binary(std::span<const uint8_t> bytes);
    // Sends data[from, to) as protocol-2 chunks, waiting while the channel holds much; the last
    // chunk is final when `final` is set.
    static constexpr size_t UPLOAD_CHUNK = 65000;  // payload plus header fit one 64 KiB message
    Result<void> send_upload(std::string_view data, uint64_t from, uint64_t to, bool final);

    // Next event of any kind: a text or a binary frame.
    struct Event {
        bool text = false;
        std::vector<uint8_t> data;
    };
    std::optional<Event> next_event(std::chrono::milliseconds timeout);

  private:
    FilesClient() = default;
    void push(webrtc::DataChannelMessage m);

    std::weak_ptr<webrtc::DataChannel> channel_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> events_;
};

}  // namespace zr::testing
