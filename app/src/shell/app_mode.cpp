#include "shell/app_main.hpp"

namespace vemto {

AppMode select_mode(const std::vector<std::string>& args) {
    // The values after "--viewer" and "--title" (an address, a machine's name) are never switches.
    bool smoke = false, viewer = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--viewer" || args[i] == "--title") {
            viewer |= args[i] == "--viewer";
            ++i;
        } else if (args[i] == "--ui-smoke") {
            smoke = true;
        }
    }
    if (smoke) return AppMode::Smoke;
    if (viewer) return AppMode::Viewer;
    if (args.size() == 2 && args[1] == "--startup-recovery-prompt") return AppMode::RecoveryPrompt;
    return AppMode::Main;
}

}  // namespace vemto
