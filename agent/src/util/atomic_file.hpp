#pragma once
#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace zr {

// Writes the whole file or nothing: a temporary in the same folder, flushed, renamed over
// the target, then the folder flushed. `mode` applies to the new file.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                           unsigned mode = 0644);

// As above, but fails when the target already exists (hard link instead of rename).
Result<> write_file_exclusive(const std::filesystem::path& path, std::string_view bytes,
                              unsigned mode = 0644);

// Flushes a folder's entry list to stable storage.
Result<> sync_dir(const std::filesystem::path& dir);

}  // namespace zr
