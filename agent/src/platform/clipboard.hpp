#pragma once
// The system clipboard, as text and as an image. Calls block for at most a few round trips to
// the clipboard's owner; a clipboard nobody answers for fails instead of hanging.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zr::platform {

// 4 bytes a pixel, rows top to bottom.
struct ClipboardImage {
    uint64_t width = 0;
    uint64_t height = 0;
    std::vector<uint8_t> rgba;
};

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // Fails when the clipboard holds no text, its owner does not answer, or there is no display.
    virtual Result<std::string> read_text() = 0;
    // Puts `text` on the clipboard; this process then serves it until another program takes over.
    virtual Result<void> write_text(const std::string& text) = 0;
    virtual Result<ClipboardImage> read_image() = 0;
};

// The system's clipboard unless a test installed another.
std::shared_ptr<Clipboard> clipboard();
// Installs `c` (nullptr: the system's again); returns the one it replaces.
std::shared_ptr<Clipboard> set_clipboard(std::shared_ptr<Clipboard> c);

}  // namespace zr::platform
