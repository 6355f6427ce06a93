#pragma once
// Path, name and size rules shared by the files channel, the upload store and the fleet
// operations. Stateless; the ones that touch the disk are for the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/owned_fd.hpp"
#include "files/renames.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace zr::files {

namespace fs = std::filesystem;

// HOME when set (even empty) and valid UTF-8, else USERPROFILE by the same rule, else ".".
fs::path home_dir();

// `base` joined with a relative path of plain names ("/" and "\" both separate); nothing for a
// root, a drive prefix, a leading ".", any "..", a NUL, or a path of no names.
std::optional<fs::path> safe_join(const fs::path& base, std::string_view relative);

// The canonical form of `path` when it lies inside the canonical home folder; a path that does
// not exist yet counts by its nearest existing ancestor.
std::optional<fs::path> within_home(const fs::path& path);

// The path itself when nothing is there, else the first free "stem (n).ext" for n up to 9999;
// the given path when all are taken (callers create exclusively, so they fail there).
fs::path unique_path(const fs::path& path);

// The "stem (n).ext" name of `path` for n (n == 0: the path itself).
fs::path numbered_path(const fs::path& path, unsigned n);
inline constexpr unsigned MAX_NUMBERED_NAME = 9999;

// Creates the folder 0700 when missing (its parents as needed) and opens it; an existing one
// must be a real folder of this user (not a link), and is set to 0700.
Result<OwnedFd> open_private_folder(const fs::path& dir);

// A NUL cuts a name short at the system call while the reply would show all of it.
inline constexpr const char* NUL_IN_PATH_ERROR = "a NUL character isn't allowed in a path";
inline bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// A new name for an item in its folder, trimmed of white space; "that name isn't allowed" for
// an empty one, one with "/", "\", a NUL or a drive prefix, and for "." and "..".
Result<std::string> checked_new_name(std::string_view name);

// An item's name as a zip entry name: ill-formed UTF-8 as U+FFFD, "\" and ":" as "_".
std::string zip_entry_name(std::string_view raw);

// A drive prefix as the other platform reads one: a letter and a colon.
bool is_drive_prefix(std::string_view part);

// "512 B", "1.5 KB", "20.0 GB".
std::string human_size(uint64_t bytes);

// ZR_MAX_UPLOAD_BYTES read at each call, else 20 GiB.
inline constexpr uint64_t DEFAULT_MAX_UPLOAD_BYTES = 20ull << 30;
uint64_t max_upload_bytes();

// Sort order of folder entries: folders first, then by the lower-cased name, bytewise.
bool listing_order(const json& a, const json& b);

// The full Unicode lower case of UTF-8 text (ill-formed bytes read as U+FFFD).
std::string unicode_lower(std::string_view utf8);

// `s` without Unicode white space at either end.
std::string trim_white_space(std::string_view s);

// A file name as text: ill-formed UTF-8 replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

// Lexical parts of a path as the path rules read them: the last normal component (nothing for
// a root, an empty path or one ending in ".."), and the path without it (nothing for a root or
// an empty path; "" for a single relative name).
std::optional<std::string> path_file_name(const fs::path& path);
std::optional<fs::path> path_parent(const fs::path& path);

}  // namespace zr::files
