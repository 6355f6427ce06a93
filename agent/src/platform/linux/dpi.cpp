#include "platform/dpi.hpp"

namespace zr::platform {

Result<> require_per_monitor_dpi_awareness() {
    return {};
}

}  // namespace zr::platform
