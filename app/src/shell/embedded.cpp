#include "shell/embedded.hpp"

// The files are taken in whole at assembly time; the build names their paths.
#define VEMTO_INCBIN(sym, file)                   \
    __asm__(                                      \
        ".section .rodata\n"                      \
        ".global " #sym                           \
        "_start\n"                                \
        ".balign 16\n" #sym                       \
        "_start:\n"                               \
        ".incbin \"" file                         \
        "\"\n"                                    \
        ".global " #sym "_end\n" #sym             \
        "_end:\n"                                 \
        ".byte 0\n"                               \
        ".previous\n");                           \
    extern "C" const unsigned char sym##_start[]; \
    extern "C" const unsigned char sym##_end[];

VEMTO_INCBIN(vemto_page, VEMTO_PAGE_FILE)
VEMTO_INCBIN(vemto_icon64, VEMTO_ICON64_FILE)
VEMTO_INCBIN(vemto_icon32, VEMTO_ICON32_FILE)

namespace vemto {

std::span<const unsigned char> embedded_page() {
    return {vemto_page_start, static_cast<std::size_t>(vemto_page_end - vemto_page_start)};
}
std::span<const unsigned char> embedded_icon_64() {
    return {vemto_icon64_start, static_cast<std::size_t>(vemto_icon64_end - vemto_icon64_start)};
}
std::span<const unsigned char> embedded_icon_32() {
    return {vemto_icon32_start, static_cast<std::size_t>(vemto_icon32_end - vemto_icon32_start)};
}

}  // namespace vemto
