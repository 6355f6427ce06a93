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

struct SessionReceipt {
    std::chrono::system_clock::time_point start;
    std::vector<std::string> lines;
};

// One session's paragraph as it goes into the file.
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
