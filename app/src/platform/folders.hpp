// Where the app keeps its files on this system.
#pragma once

#include <filesystem>
#include <string>

namespace vemto {

// APPDATA when set, else XDG_CONFIG_HOME, else ~/.config, joined with "Vemto": the agent's rule,
// so both name the same folder. Created (0700) on every call; a failure is ignored.
std::filesystem::path data_dir();
// XDG_DATA_HOME, else ~/.local/share, joined with "Vemto" and `name`. Not created here.
std::filesystem::path local_data_subdir(const std::string& name);
// XDG_RUNTIME_DIR when set, else the local data folder, joined with "Vemto".
std::filesystem::path runtime_dir();
// Creates the folder and its missing parents, each new one 0700; the last one is made 0700
// even when it was there. False on failure.
bool make_private_dirs(const std::filesystem::path& dir);
// The user's home: HOME, else the password database.
std::filesystem::path home_dir();

}  // namespace vemto
