#pragma once

#include <functional>

#include "../base/build_settings.hpp"

void ask(std::function<bool(bool)> answer);
