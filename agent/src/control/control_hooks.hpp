#pragma once

namespace zr {

// Plugs the remote-control subsystem into the sessions: the lock on disconnect, the control
// commands, the input channel and the clipboard forwarders. Called once at start-up.
void install_control_hooks();

}  // namespace zr
