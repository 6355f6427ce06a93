#pragma once
// Makes a window of the test's the desktop's foreground window, owned by a given process, the
// way a window manager would announce it (_NET_ACTIVE_WINDOW, _NET_WM_PID).
#include <sys/types.h>

#include <memory>

namespace zr::test {

class ActiveWindow {
  public:
    // Nothing when there is no X display. `display`: nullptr for DISPLAY; `shown`: mapped at
    // (x, y) of the root window, as a window a person works in (else it stays unmapped).
    static std::unique_ptr<ActiveWindow> owned_by(pid_t pid, const char* display = nullptr,
                                                  bool shown = false, int x = 0, int y = 0);
    ~ActiveWindow();  // the root's property and the window go
    ActiveWindow(const ActiveWindow&) = delete;
    ActiveWindow& operator=(const ActiveWindow&) = delete;

  private:
    ActiveWindow() = default;
    struct X;
    std::unique_ptr<X> x_;
};

}  // namespace zr::test
