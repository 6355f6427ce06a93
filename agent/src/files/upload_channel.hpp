#pragma once
// The upload side of the files channel: "upload-begin", binary chunks (checksummed protocol 2
// or the plain framing), "upload-abort", and pausing at close. One upload per channel; the store
// keeps what can be resumed.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "files/download.hpp"
#include "files/upload_records.hpp"
#include "util/json.hpp"

namespace zr::files {

class UploadStore;

inline constexpr size_t UPLOAD_CHUNK_HEADER_BYTES = 41;       // flags, offset, SHA-256
inline constexpr size_t MAX_UPLOAD_CHUNK_PAYLOAD = 1048576;   // the viewer's chunk size
inline constexpr uint64_t UPLOAD_CHECKPOINT_BYTES = 1048576;  // commit at least this often

struct ActiveUpload {
    std::string id;
    std::string name;
    std::string rel;
    std::filesystem::path destination;
    std::filesystem::path partial;
    std::optional<std::string> expected_sha256;
    OwnedFd file;
    uint64_t written = 0;
    uint64_t checkpointed = 0;
    uint64_t declared_size = 0;
    uint64_t quota = 0;
    bool protocol2 = false;
};

struct UploadSlot {
    std::mutex mu;
    std::optional<ActiveUpload> held;
    bool closed = false;  // the channel's close has begun: nothing takes the slot any more
};

// What the upload handlers need of one files channel.
struct UploadChannel {
    std::string session;  // the short session id of log lines
    std::string owner;    // the lease owner: the full session id
    FilesSink& sink;
    UploadSlot& slot;
    UploadStore& store;
};

void handle_upload_begin(const UploadChannel& ch, const json& request);
void handle_upload_chunk(const UploadChannel& ch, std::span<const uint8_t> chunk);
void handle_upload_abort(const UploadChannel& ch, const json& request);
// Protocol 2: commits what was written and leaves it for a resume; plain: gives it up. A
// later "upload-begin" of this channel is refused.
void pause_upload_on_close(const UploadChannel& ch);

}  // namespace zr::files
