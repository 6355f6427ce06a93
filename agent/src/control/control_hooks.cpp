#include "control/control_hooks.hpp"

#include "control/power.hpp"
#include "session/session_end.hpp"

namespace zr {

void install_control_hooks() {
    set_session_lock_action([] { power_action("lock"); });
}

}  // namespace zr
