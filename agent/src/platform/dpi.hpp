#pragma once
#include "util/error.hpp"

namespace zr::platform {

// Declares per-monitor DPI awareness for the process and verifies it. On Linux there is
// nothing to declare: X11 coordinates are physical pixels already.
Result<> require_per_monitor_dpi_awareness();

}  // namespace zr::platform
