#pragma once
// The files channel's file operations: create a folder, rename, delete into the trash, compress.
#include <filesystem>
#include <string>
#include <utility>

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

// A temporary archive of the item to download and the name it is offered under.
struct DownloadArchive {
    std::filesystem::path path;
    std::string name;
};
Result<DownloadArchive> zip_folder_for_download(const std::string& path);

}  // namespace zr::files
