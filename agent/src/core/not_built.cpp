// Stand-ins for entry points whose areas have not landed yet. Each block goes away when its
// area defines the function in its own file.
#include "core/entry_points.hpp"

namespace zr {}  // namespace zr
