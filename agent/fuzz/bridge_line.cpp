// The desktop app's byte stream on standard input, cut into lines by the bridge reader.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "mayday/bridge_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::pipe(fds) != 0) return 0;
    // A pipe holds 64 KiB; larger inputs are cut there.
    size_t n = size < 60000 ? size : 60000;
    if (n > 0 && ::write(fds[1], data, n) < 0) n = 0;
    ::close(fds[1]);
    zr::mayday::BridgeLineReader reader(fds[0]);
    while (auto in = reader.next())
        if (auto* line = std::get_if<std::string>(&*in)) (void)zr::mayday::trim_unicode(*line);
    ::close(fds[0]);
    return 0;
}
