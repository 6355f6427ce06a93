// The page and the icons compiled into the program.
#pragma once

#include <span>

namespace vemto {

std::span<const unsigned char> embedded_page();
std::span<const unsigned char> embedded_icon_64();
std::span<const unsigned char> embedded_icon_32();

}  // namespace vemto
