#pragma once
#include <cstdint>

namespace zr {

// Process-wide monotonic clock in whole milliseconds.
uint64_t process_clock_ms();

// Milliseconds since the Unix epoch by the system clock; 0 before 1970.
uint64_t unix_time_ms();

}  // namespace zr
