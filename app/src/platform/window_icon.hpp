// The icon of another program's windows: the viewer's browser gives its window the page's
// favicon (its own when there is none) and sets it again whenever the page changes it, so the
// window's icon is set back to ours each time, for as long as this object lives.
#pragma once

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>

namespace vemto {

class WindowIconKeeper {
  public:
    // Watches the X display for the top-level windows of process `pid`; `rgba` is a square
    // icon, 4 bytes a pixel. Nothing (with `error` set) when the display cannot be opened.
    static std::unique_ptr<WindowIconKeeper> start(pid_t pid, std::span<const unsigned char> rgba,
                                                   std::string& error);
    virtual ~WindowIconKeeper() = default;
};

}  // namespace vemto
