#pragma once
// The files channel's file operations: create a folder, rename, delete into the trash, compress.
#include <filesystem>
#include <string>
#include <utility>

#include "files/protected_places.hpp"
#include "util/error.hpp"

namespace zr::files {

struct FileOpRequest {
    std::string op;  // "mkdir", "rename", "delete" or "compress"
    std::string path;
    std::string name;
};

// The success text for the viewer, or the error text.
Result<std::string> file_operation(const FileOpRequest& request);

// The XDG trash of the home folder: XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
std::filesystem::path trash_dir();

// The temporary archive of a folder to download (open and unnamed, read from its start), the
// name it had, and the name it is offered under.
struct DownloadArchive {
    OwnedFd file;
    std::filesystem::path path;
    std::string name;
};
// `folder` is the opened folder, `path` the text it was asked for by.
Result<DownloadArchive> zip_folder_for_download(const OpenedItem& folder, const std::string& path);

}  // namespace zr::files
