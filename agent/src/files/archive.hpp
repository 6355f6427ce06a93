#pragma once
// ZIP archives (deflate) of a folder tree or of a single file, within the transfer quota.
#include <filesystem>
#include <string>

#include "files/protected_places.hpp"
#include "util/error.hpp"

namespace zr::files {

// Writes `source` into a new archive at `archive`. The archive file is created exclusively (an
// existing file is never replaced) and removed again when the call fails after creating it.
// Hidden names, links, protected places and anything that is neither a regular file nor a
// folder are left out; an item that cannot be read fails the archive with
// "could not read {item}: {error}".
Result<> zip_folder(const std::filesystem::path& source, const std::filesystem::path& archive);

// The same for an item already opened: written into the open, empty file `out`; a single file
// goes in under `file_name`. The walk goes by descriptors from the opened folder down.
Result<> zip_opened(const OpenedItem& source, const std::string& file_name, int out);

}  // namespace zr::files
