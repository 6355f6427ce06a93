// The process entry of `vemto-app`: one of its modes, chosen once from the command line.
#pragma once

#include <string>
#include <vector>

namespace vemto {

enum class AppMode { Main, Smoke, Viewer, RecoveryPrompt };

AppMode select_mode(const std::vector<std::string>& args);
int app_main(int argc, char** argv);

}  // namespace vemto
