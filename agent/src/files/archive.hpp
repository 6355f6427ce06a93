#pragma once
// ZIP archives (deflate) of a folder tree or of a single file, within the transfer quota.
#include <filesystem>

#include "util/error.hpp"

namespace zr::files {

// Writes `source` into a new archive at `archive`. The archive file is created exclusively (an
// existing file is never replaced) and removed again when the call fails after creating it.
// Hidden names, links, protected places and anything that is neither a regular file nor a
// folder are left out; an item that cannot be read fails the archive with
// "could not read {item}: {error}".
Result<> zip_folder(const std::filesystem::path& source, const std::filesystem::path& archive);

}  // namespace zr::files
