#pragma once
// Random version-4 UUIDs (RFC 4122 variant) as lower-case hyphenated text.
#include <string>

namespace zr {

std::string new_uuid_string();

}  // namespace zr
