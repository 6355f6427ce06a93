#include "video/frame.hpp"

namespace zr::session {
int build_hello() { return frame_count(); }
}  // namespace zr::session
