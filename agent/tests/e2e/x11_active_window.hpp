#pragma once
// Makes a window of the test's the desktop's foreground window, owned by a given process, the
// way a window manager would announce it (_NET_ACTIVE_WINDOW, _NET_WM_PID).
#include <sys/types.h>

#include <memory>

namespace zr::test {

class ActiveWindow {
  public:
    // Nothing when there is no X display.
    static std::unique_ptr<ActiveWindow> owned_by(pid_t pid);
    ~ActiveWindow();  // the root's property and the window go
    ActiveWindow(const ActiveWindow&) = delete;
    ActiveWindow& operator=(const ActiveWindow&) = delete;

  private:
    ActiveWindow() = default;
    struct X;
    std::unique_ptr<X> x_;
};

}  // namespace zr::test
