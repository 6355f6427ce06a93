#include "files/print_spool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "files/paths.hpp"
#include "util/env.hpp"
#include "util/os_error.hpp"

namespace zr {
namespace fs = std::filesystem;
namespace {

// A spooled file older than this is no longer waited for.
constexpr auto SPOOL_MAX_AGE = std::chrono::seconds(3600);

}  // namespace

fs::path print_spool_dir() {
    if (auto c = env_raw("XDG_CACHE_HOME"); c && fs::path(*c).is_absolute())
        return fs::path(*c) / "Vemto-print";
    return files::home_dir() / ".cache" / "Vemto-print";
}

Result<fs::path> ensure_print_spool_dir() {
    auto dir = print_spool_dir();
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return fail("cannot create " + dir.string() + ": " + os_error_text(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return fail("cannot read " + dir.string() + ": " + os_error_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail(dir.string() + " is not a folder of this user");
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return fail("cannot make " + dir.string() + " private: " + os_error_text(errno));
    return dir;
}

void sweep_print_spool() {
    std::error_code ec;
    fs::directory_iterator it(print_spool_dir(), ec);
    if (ec) return;
    auto cutoff = fs::file_time_type::clock::now() - SPOOL_MAX_AGE;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code e2;
        auto when = fs::last_write_time(it->path(), e2);
        if (e2 || when >= cutoff) continue;
        if (it->symlink_status(e2).type() == fs::file_type::directory) continue;
        fs::remove(it->path(), e2);
    }
}

}  // namespace zr
