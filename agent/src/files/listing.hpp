#pragma once
// Folder listings and folder totals for the files channel.
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace zr::files {

// The complete "ls-result" reply for a path text (empty: the home folder). Failures are
// reported inside it.
json list_directory(const std::string& path);

struct FolderTotals {
    uint64_t files = 0;
    uint64_t dirs = 0;
    uint64_t bytes = 0;
    bool capped = false;
    std::optional<std::string> error;  // only when the given folder itself cannot be opened
};

// The walk stops once files plus folders reach this many.
inline constexpr uint64_t TOTALS_ENTRY_LIMIT = 200000;

FolderTotals folder_totals(const std::string& path);

// The "stat-result" reply for a request's path text.
json stat_result(const std::string& path, const FolderTotals& totals);

}  // namespace zr::files
