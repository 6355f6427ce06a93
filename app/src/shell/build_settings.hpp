// Values fixed by the build: the service origin and whether test hooks exist.
#pragma once

#include <string>
#include <string_view>

namespace vemto {

// https for any host; http only for a loopback host (127.0.0.0/8, ::1, localhost).
bool is_acceptable_origin(std::string_view origin);
// The built-in origin; builds with tests take VEMTO_TEST_ORIGIN from the environment.
std::string service_origin();

}  // namespace vemto
