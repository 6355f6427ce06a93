#include "util/env.hpp"

#include <cstdlib>

const char* env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
