#include "util/error.hpp"

namespace zr {

std::string Error::report() const {
    std::string out = "Error: " + text_ + "\n";
    if (!causes_.empty()) {
        out += "\nCaused by:\n";
        for (const auto& c : causes_) out += "    " + c + "\n";
    }
    return out;
}

}  // namespace zr
