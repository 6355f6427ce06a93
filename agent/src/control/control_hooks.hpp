#pragma once
#include <cstdint>
#include <string>

namespace zr {

// Plugs the remote-control subsystem into the sessions: the lock on disconnect, the control
// commands, the input channel and the clipboard forwarders. Called once at start-up.
void install_control_hooks();

// A session's input: its queue and injector, and the "input" channel's handlers that feed it.
// What takes effect goes into the receipt of `session_id`.
struct InputChannelHandlers;
InputChannelHandlers start_session_input(const std::string& session_id, uint64_t monitor,
                                         bool paste_allowed);

}  // namespace zr
