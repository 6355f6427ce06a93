#pragma once
// Plain-text account of each remote session, appended to a file in the user's Documents.
// Records are keyed by the full session id: two sessions whose ids share their first eight
// characters must not share a record.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

inline constexpr std::string_view RECEIPT_FILE_NAME = "Vemto — what happened on this Mac.txt";

// Lines for the acts of a session beyond the fixed ones, so that the "viewed the screen" sentence
// appears only when it is true. Never what was typed or copied, only that it happened.
inline constexpr std::string_view RECEIPT_INPUT_LINE =
    "Sent keyboard or mouse input to this computer.";
inline constexpr std::string_view RECEIPT_CLIPBOARD_LINE = "Put text on this computer's clipboard.";
// Added when a print job is handed over, before it runs; the second only when it then failed.
inline constexpr std::string_view RECEIPT_PRINT_LINE = "Printed a file on this computer.";
inline constexpr std::string_view RECEIPT_PRINT_FAILED_LINE =
    "That print failed; nothing was printed.";
// "Copied “name” from this computer." for a download, "... to this computer." for an upload;
// only the last part of a path is named, with control characters shown as "?".
std::string receipt_copied_from_line(std::string_view name);
std::string receipt_copied_to_line(std::string_view name);

struct SessionReceipt {
    std::chrono::system_clock::time_point start;
    std::vector<std::string> lines;
};

// One session's paragraph as it goes into the file; the start is written in local time.
std::string receipt_paragraph(const SessionReceipt& r, std::chrono::system_clock::time_point now);

// The four header lines written into an empty file.
std::string_view receipt_header();

// HOME/Documents when that is a folder, else HOME; "/" without HOME.
std::filesystem::path receipt_folder();

class ReceiptLog {
  public:
    void open(const std::string& session_id,
              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    void add_line(const std::string& session_id, std::string_view line);
    // Takes the record out and appends its paragraph to `folder`/RECEIPT_FILE_NAME. Silent.
    void close(const std::string& session_id, const std::filesystem::path& folder,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    bool has(const std::string& session_id) const;
    // Forgets a record without writing it (a session that never started).
    void discard(const std::string& session_id);

  private:
    mutable std::mutex mu_;
    std::map<std::string, SessionReceipt> records_;
};

// The process-wide log, created on first use.
ReceiptLog& receipt_log();

void open_session_receipt(const std::string& session_id);
void add_receipt_line(const std::string& session_id, std::string_view line);
void close_session_receipt(const std::string& session_id);

}  // namespace zr
