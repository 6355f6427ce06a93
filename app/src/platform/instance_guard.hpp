// One main process per user: the second main start reaches the first through a socket beside the
// lock and asks it to show its window.
#pragma once

#include <filesystem>
#include <memory>

#include "base/app_event.hpp"

namespace vemto {

class InstanceGuard {
  public:
    // False when another main process holds the lock.
    bool acquire();
    // Asks the process holding the lock to show its window (a TrayIcon event there).
    void ask_first_to_show();
    // Posts a TrayIcon event for each later start that asks; on the UI thread's loop.
    void listen(std::shared_ptr<EventProxy> proxy);

  private:
    std::filesystem::path dir_;
    int fd_ = -1;  // held open for the process's life
};

}  // namespace vemto
