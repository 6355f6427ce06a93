#include "platform/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace vemto {
namespace fs = std::filesystem;
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : "";
}

}  // namespace

fs::path home_dir() {
    if (auto h = env("HOME"); !h.empty()) return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

bool make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty()) return false;
    if (!fs::is_directory(dir, ec)) {
        if (dir.has_parent_path() && dir.parent_path() != dir &&
            !fs::is_directory(dir.parent_path(), ec) && !make_private_dirs(dir.parent_path()))
            return false;
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return chmod(dir.c_str(), 0700) == 0 || fs::is_directory(dir, ec);
}

fs::path data_dir() {
    fs::path base;
    if (auto a = env("APPDATA"); !a.empty())
        base = a;
    else if (auto x = env("XDG_CONFIG_HOME"); !x.empty())
        base = x;
    else
        base = home_dir() / ".config";
    fs::path dir = base / "Vemto";
    make_private_dirs(dir);
    return dir;
}

fs::path local_data_subdir(const std::string& name) {
    fs::path base;
    if (auto x = env("XDG_DATA_HOME"); !x.empty())
        base = x;
    else
        base = home_dir() / ".local" / "share";
    return base / "Vemto" / name;
}

fs::path runtime_dir() {
    if (auto r = env("XDG_RUNTIME_DIR"); !r.empty()) return fs::path(r) / "Vemto";
    return local_data_subdir("run");
}

}  // namespace vemto
