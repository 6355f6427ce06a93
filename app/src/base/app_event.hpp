// What other threads hand to the UI thread, and the proxy they hand it through.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace vemto {

struct TrayMachine {
    std::string device_id;
    std::string name;
    bool online = false;
};

namespace app_event {
struct Reply {
    std::string text;
};
struct Machines {
    std::vector<TrayMachine> machines;
};
struct Menu {
    std::string id;
};
struct TrayIcon {};
struct UiReady {};
struct StartupTimeout {};
}  // namespace app_event

using AppEvent = std::variant<app_event::Reply, app_event::Machines, app_event::Menu,
                              app_event::TrayIcon, app_event::UiReady, app_event::StartupTimeout>;

// Posts events to the UI thread's loop from any thread. A post fails once the loop has ended.
class EventProxy {
  public:
    virtual ~EventProxy() = default;
    virtual bool post(AppEvent event) = 0;
};

}  // namespace vemto
