#pragma once
// An error on one line for log lines: "outer: cause: deeper cause".
#include <string>

#include "util/error.hpp"

namespace zr {

inline std::string error_chain(const Error& e) {
    std::string out = e.text();
    for (const auto& c : e.causes()) out += ": " + c;
    return out;
}

}  // namespace zr
