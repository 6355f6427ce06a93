#pragma once
// The resumable-upload store: interrupted uploads (partial file + checkpoint generations) and
// completed ones (done markers) kept in one folder of the home, loaded once per process, expired
// after a day, and claimed by sessions through whole-file locks. Every operation runs under the
// store's own lock, disk work included.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "files/digest.hpp"
#include "files/upload_records.hpp"
#include "util/error.hpp"

namespace zr::files {

inline constexpr uint64_t UPLOAD_RETENTION_MS = 86400000;     // a day without a touch expires
inline constexpr uint64_t UPLOAD_FUTURE_SKEW_MS = 300000;     // clock steps up to 5 min are kept
inline constexpr size_t MAX_WAITING_UPLOADS = 32;             // bounds what the store keeps on disk
inline constexpr size_t MAX_WAITING_UPLOADS_PER_SESSION = 4;  // so one viewer cannot fill the store
inline constexpr size_t MAX_UPLOAD_RECEIPTS = 128;

// What a store operation is asked for; the channel fills it from "upload-begin".
struct UploadRequest {
    std::optional<std::string> id;  // the channel names only an upload to resume: new ids are ours
    fs::path destination;
    uint64_t size = 0;
    bool resume = false;
    std::optional<uint64_t> offset;
    std::optional<std::string> sha256;
    std::string lease_owner;
    UploadMode mode = UploadMode::ask;
    // The plain framing is given up at close: it never waits, so waiting uploads never block it.
    bool resumable = true;
};

// A begun or resumed upload, held by its session: the open, locked state file (the partial file
// for reading and appending, or the done marker of a completed upload).
struct UploadLease {
    std::string id;
    fs::path state_path;
    fs::path destination;
    OwnedFd file;
    uint64_t size = 0;
    uint64_t start_offset = 0;
    bool completed = false;
};

struct FinishedUpload {
    fs::path path;
    Digest digest{};
};

// The canonical destination inside one of the roots, missing folders created.
Result<fs::path> resolve_upload_destination(const std::vector<fs::path>& roots,
                                            const fs::path& requested);
// The recorded destination's folder is still the real folder inside a root.
Result<void> check_destination_binding(const std::vector<fs::path>& roots, const fs::path& dest);

class UploadStore {
  public:
    using Clock = std::function<uint64_t()>;  // Unix milliseconds
    using Quota = std::function<uint64_t()>;

    UploadStore(fs::path folder, std::vector<fs::path> roots, Clock clock, Quota quota);

    Result<UploadLease> begin_upload(const UploadRequest& request);
    Result<std::optional<UploadLease>> lookup_resumable_upload(const UploadRequest& request);
    Result<void> commit_chunk(std::string_view id, std::string_view owner, uint64_t committed,
                              uint64_t new_offset);
    Result<FinishedUpload> finish_upload(std::string_view id, std::string_view owner,
                                         const std::optional<std::string>& sha256);
    Result<void> abandon_upload(std::string_view id, std::string_view owner);
    Result<bool> discard_upload(std::string_view id);
    Result<uint64_t> query_upload_checkpoint(std::string_view id);
    // What a refused "upload-begin" may tell: the committed offset of the stored upload when the
    // request names its destination, size and digest (a resume would answer it anyway); else 0.
    uint64_t offset_told_to(const UploadRequest& request);
    // The session's waiting uploads that hold no committed byte (reset, or never sent to) are
    // dropped when it closes its channel: nobody resumes them and they would fill the store.
    Result<size_t> drop_unstarted_uploads(std::string_view owner);

    // A refresh alone, and what the store holds: for tests and the crash bench.
    Result<void> refresh();
    std::map<std::string, UploadCheckpoint> checkpoints();
    std::map<std::string, UploadReceipt> receipts();
    fs::path folder();

  private:
    struct Prologue {
        uint64_t quota;
        uint64_t now;
    };
    Prologue prologue() const;
    Result<void> refresh_upload_store(uint64_t quota, uint64_t now);
    Result<void> load(uint64_t quota, uint64_t now);
    Result<void> sweep_orphan_partials();
    Result<std::optional<UploadLease>> reconcile_upload(const std::string& id, const fs::path& dest,
                                                        uint64_t size,
                                                        std::optional<uint64_t> offset,
                                                        const std::optional<std::string>& sha256,
                                                        const std::string& owner, uint64_t now);
    Result<void> recover_finished_upload(const UploadCheckpoint& c, uint64_t now);
    Result<void> write_upload_receipt(const UploadReceipt& r);
    Result<fs::path> move_into_place(UploadCheckpoint& c, const fs::path& partial);
    size_t drop_unstarted(std::string_view owner);
    Result<void> room_for(const UploadRequest& q, uint64_t quota);
    fs::path partial_path(const UploadCheckpoint& c) const { return folder_ / c.temp_name; }

    std::mutex mu_;
    fs::path folder_;
    std::vector<fs::path> roots_;
    Clock clock_;
    Quota quota_;
    OwnedFd lock_file_;
    std::map<std::string, UploadCheckpoint> checkpoints_;
    std::map<std::string, UploadReceipt> receipts_;
    std::map<std::string, std::string> completed_leases_;
    std::set<std::string> plain_;  // waiting records of plain uploads: running, never paused
    bool loaded_ = false;
};

// The process's store: "~/.vemto/uploads", roots the home and the print spool folders.
UploadStore& files_state();

}  // namespace zr::files
