#pragma once
// Reads a ZIP archive back with libarchive: entry names, kinds and contents in archive order.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zr::test {

struct ZipEntry {
    std::string name;
    std::string data;
    unsigned mode = 0;
    long long mtime = 0;
};

inline std::vector<ZipEntry> read_zip(const std::filesystem::path& path,
                                      std::string* error = nullptr) {
    std::vector<ZipEntry> out;
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
        if (error) *error = archive_error_string(a);
        archive_read_free(a);
        return out;
    }
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        ZipEntry z;
        z.name = archive_entry_pathname_utf8(e) ? archive_entry_pathname_utf8(e)
                                                : archive_entry_pathname(e);
        z.mode = archive_entry_mode(e);
        z.mtime = archive_entry_mtime(e);
        char buf[65536];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
            z.data.append(buf, static_cast<size_t>(n));
        if (n < 0 && error) *error = archive_error_string(a);
        out.push_back(std::move(z));
    }
    if (r != ARCHIVE_EOF && error) *error = archive_error_string(a);
    archive_read_free(a);
    return out;
}

inline std::vector<std::string> zip_names(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (auto& e : read_zip(path)) out.push_back(e.name);
    return out;
}

}  // namespace zr::test
