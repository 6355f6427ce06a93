#pragma once
// The sentence of a system error as the viewer and the fleet see it: the system's message,
// then " (os error N)".
#include <string>
#include <system_error>

#include "util/error.hpp"

namespace zr {

std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

inline std::unexpected<Error> fail_os(int err) {
    return fail(os_error_text(err));
}
inline std::unexpected<Error> fail_os(const std::error_code& ec) {
    return fail(os_error_text(ec));
}

}  // namespace zr
