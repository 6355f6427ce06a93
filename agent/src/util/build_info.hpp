#pragma once

namespace zr {

// First twelve lower-case hex digits of the source revision the program was built from.
const char* git_commit();

}  // namespace zr
