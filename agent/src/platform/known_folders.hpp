#pragma once
// Where the user's folders are. The roaming application-data folder follows one rule for the
// agent and the app: APPDATA when set (even empty), else XDG_CONFIG_HOME, else ~/.config.
#include <filesystem>
#include <optional>

namespace zr::platform {

// The user's home: HOME when set and not empty, else the password database; nullopt if neither.
std::optional<std::filesystem::path> home_folder();

// XDG_CONFIG_HOME when set and absolute, else ~/.config, else ".config" under the working folder.
std::filesystem::path user_config_folder();

// APPDATA when set, else user_config_folder().
std::filesystem::path roaming_app_data();

}  // namespace zr::platform
