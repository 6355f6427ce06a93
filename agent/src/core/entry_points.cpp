#include "core/entry_points.hpp"

#include <cstdio>

namespace zr {

std::string not_built_text(std::string_view name) {
    return std::string(name) + " is not built yet";
}

bool is_not_built(const Error& e) {
    return e.text().ends_with(" is not built yet");
}

int report_not_built(std::string_view name) {
    std::fputs(Error(not_built_text(name)).report().c_str(), stderr);
    return 1;
}

}  // namespace zr
