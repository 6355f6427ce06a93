#pragma once
// The temporary archives of folder downloads: made 0600 in a private (0700) folder of the
// system's temporary folder and unnamed at once, so that no other user can read one and a crash
// leaves none behind; what older runs left is swept at start.
#include <filesystem>

#include "files/owned_fd.hpp"
#include "util/error.hpp"

namespace zr::files {

// "vemto-archives-{uid}" in the system's temporary folder.
std::filesystem::path temp_archive_folder();

struct TempArchiveFile {
    OwnedFd fd;                  // open for reading and writing
    std::filesystem::path path;  // the name it had, for the log
};
Result<TempArchiveFile> create_temp_archive();

// Removes the archives that earlier runs left: named ones in the private folder, and this
// user's "vemto-{uuid}.zip" files in the temporary folder itself. Silent.
void sweep_stale_archives();

}  // namespace zr::files
