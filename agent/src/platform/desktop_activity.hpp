#pragma once
// What the machine's status report needs of the desktop: how long nobody touched keyboard or
// mouse, and which process owns the foreground window.
#include <cstdint>
#include <optional>

namespace zr::platform {

// Milliseconds since the last keyboard or mouse input; nothing when it cannot be found out.
std::optional<uint64_t> input_idle_millis();

// The process that owns the foreground window; nothing without one or when it is unknown.
std::optional<uint64_t> foreground_process_id();

}  // namespace zr::platform
