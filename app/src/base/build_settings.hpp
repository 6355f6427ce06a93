// Values fixed by the build: the app's version and build, the service origin and whether test
// hooks exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vemto {

// The app's version, and its decimal build number: the update check installs only a higher one.
inline constexpr const char* APP_VERSION = "0.14.6";
inline constexpr std::uint64_t APP_BUILD = 202608082011ULL;

// https for any host; http only for a loopback host (127.0.0.0/8, ::1, localhost).
bool is_acceptable_origin(std::string_view origin);
// The built-in origin; builds with tests take VEMTO_TEST_ORIGIN from the environment.
std::string service_origin();

}  // namespace vemto
