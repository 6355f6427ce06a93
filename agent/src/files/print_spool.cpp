#include "files/print_spool.hpp"

#include <chrono>
#include <system_error>

#include "files/paths.hpp"
#include "util/env.hpp"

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
    if (auto fd = files::open_private_folder(dir); !fd) return std::unexpected(fd.error());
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
