#include "base/build_settings.hpp"

int app_build() { return 7; }
