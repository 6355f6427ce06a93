#pragma once
// The upload store's files: checkpoint generations and done markers (strict JSON records of at
// most 64 KiB), their names, the text rules they share, and the whole-file locks that stand for
// leases. Nothing here keeps state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "files/owned_fd.hpp"
#include "util/error.hpp"

namespace zr::files {

namespace fs = std::filesystem;

inline constexpr size_t MAX_STATE_FILE_BYTES = 65536;  // a load reads at most this per file
inline constexpr size_t MAX_UPLOAD_ID_BYTES = 128;
inline constexpr size_t MAX_LEASE_OWNER_BYTES = 128;
inline constexpr const char* UPLOAD_PREFIX = ".vemto-upload-";
inline constexpr const char* STORE_LOCK_NAME = ".vemto-upload-store.lock";

// What to do when the destination is taken: replace it, take the next free numbered name, or
// refuse. Stored in the checkpoint so that finishing still knows it.
enum class UploadMode { ask, overwrite, rename };
const char* upload_mode_text(UploadMode mode);
UploadMode upload_mode_from_text(std::string_view text);  // anything unknown is "ask"

struct UploadCheckpoint {
    uint32_t version = 1;
    uint64_t generation = 0;
    std::string id;
    std::string temp_name;
    std::string dest;
    uint64_t size = 0;
    uint64_t written = 0;
    uint64_t touched_ms = 0;
    std::optional<std::string> source_sha256;
    std::string lease_owner;
    std::optional<std::string> finishing_sha256;
    std::optional<UploadMode> mode;  // absent reads as ask: older checkpoints had no such key
};

struct UploadReceipt {
    uint32_t version = 1;
    std::string id;
    std::string dest;
    uint64_t size = 0;
    std::string sha256;
    uint64_t touched_ms = 0;
};

// Exclusive whole-file lock without waiting. flock locks belong to the open file description,
// so two opens within this process exclude each other too.
Result<void> lock_exclusive(int fd);
inline constexpr const char* LOCK_WOULD_BLOCK =
    "lock acquisition failed because the operation would block";
inline constexpr const char* LOCK_IO_ERROR = "lock acquisition failed due to I/O error";

Error upload_store_busy_error(const Error& lock_failure);
Error upload_already_leased_error(const Error& lock_failure);
Error upload_still_leased_error(const Error& lock_failure);

// Text rules.
bool valid_upload_id(std::string_view id);
bool valid_lease_owner(std::string_view owner);
bool is_uuid_text(std::string_view text);    // hyphenated, plain, braced or URN form
bool is_sha256_text(std::string_view text);  // 64 hexadecimal digits, either case
// An absent or empty text gives none (an error when required); else the lower-cased text.
Result<std::optional<std::string>> parse_whole_file_sha256(const std::optional<std::string>& text,
                                                           bool required);
// Unsigned 64-bit decimal, one optional leading "+", nothing else.
std::optional<uint64_t> parse_u64_decimal(std::string_view text);

// File names in the store folder.
std::string checkpoint_file_name(std::string_view id, uint64_t generation);
std::string partial_file_name(std::string_view uuid);
std::string receipt_file_name(std::string_view id);
std::optional<std::pair<std::string, uint64_t>> parse_checkpoint_name(std::string_view name);
std::optional<std::string> parse_receipt_name(std::string_view name);  // the id
bool is_partial_name(std::string_view name);
fs::path upload_receipt_path(const fs::path& folder, std::string_view id);

// Compact JSON in the fixed key order; fails on a path that is not UTF-8.
Result<std::string> serialize_checkpoint(const UploadCheckpoint& c);
Result<std::string> serialize_receipt(const UploadReceipt& r);
// Strict reading: one object, no unknown or repeated key, required keys present, numbers that
// fit. The error is "invalid upload checkpoint: {}".
Result<UploadCheckpoint> parse_checkpoint(std::string_view text);
Result<UploadReceipt> parse_receipt(std::string_view text);

// A state file read under the size limit, refusing folders and links.
Result<std::string> read_state_file(const fs::path& path);
Result<UploadReceipt> read_upload_receipt(const fs::path& path);
Result<UploadCheckpoint> read_checkpoint_file(const fs::path& path);

// Creates `path` (failing when it exists), writes it whole and fsyncs it and its folder; on a
// failure the new file is removed again.
Result<void> write_state_file(const fs::path& path, std::string_view text);

// Saves the next generation, flushes the folder, then deletes the older ones.
Result<UploadCheckpoint> write_checkpoint(const fs::path& folder, UploadCheckpoint record);
// Deletes the id's checkpoint files (all, or all but `keep`), then flushes the folder. Silent.
void remove_checkpoint_generations(const fs::path& folder, std::string_view id,
                                   std::optional<uint64_t> keep);

// Opens an existing state file for reading and writing, refusing folders and links.
Result<OwnedFd> open_partial_file(const fs::path& path, bool append);
// Deletes the file unless a lease holds it: true when gone, false when locked or a folder.
Result<bool> remove_unlocked_partial(const fs::path& path);

// fsync of a file or of a folder's entries.
Result<void> flush_fd(int fd);
Result<void> flush_folder(const fs::path& folder);

}  // namespace zr::files
