#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "util/env.hpp"

namespace zr::platform {

std::optional<std::filesystem::path> home_folder() {
    if (auto h = env_var("HOME"); h && !h->empty()) return std::filesystem::path(*h);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::filesystem::path user_config_folder() {
    // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
    if (auto x = env_var("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/')
        return std::filesystem::path(*x);
    if (auto h = home_folder()) return *h / ".config";
    return std::filesystem::path(".config");
}

std::filesystem::path roaming_app_data() {
    if (auto a = env_var("APPDATA")) return std::filesystem::path(*a);
    return user_config_folder();
}

}  // namespace zr::platform
