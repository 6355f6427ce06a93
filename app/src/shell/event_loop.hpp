// `on_user_event`: what the UI thread does with each event of the main mode, against a small
// face of the windowing layer so the decisions can be tested without a screen.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/app_event.hpp"

namespace vemto {

class MaydayRun;
struct SessionRecord;

// What the handler asks of the windows, the tray and the page.
class ShellUi {
  public:
    virtual ~ShellUi() = default;
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;
    virtual void set_main_title(const std::string& title) = 0;
    virtual void eval_script(const std::string& script) = 0;
    // Rebuilds the "Connect to" submenu; returns the new entries' menu ids in order.
    virtual std::vector<std::string> set_connect_to(const std::vector<TrayMachine>& machines) = 0;
    virtual void exit_loop() = 0;
    // Shows the browser-portal prompt and waits for the answer.
    virtual void offer_browser_portal() = 0;
    // Viewer window for a "Connect to" entry; false when it could not be opened.
    virtual bool connect_to(const std::string& device_id) = 0;
};

struct StartupFlags {
    std::atomic<bool> ui_ready{false};
    std::atomic<bool> portal_offered{false};
    // Whoever turns the flag from false to true offers the portal; nobody else.
    bool claim_portal() {
        bool expected = false;
        return portal_offered.compare_exchange_strong(expected, true);
    }
};

// How long quit and close wait for the agent to confirm a revoke. The agent bounds its own
// teardown; this keeps a hung agent from holding the app open for ever.
inline constexpr std::chrono::seconds MAYDAY_STOP_WAIT{15};

inline constexpr const char* RECOVERY_TITLE = "Vemto \u2014 startup recovery";

// "window.__zrReply&&window.__zrReply(<reply as a JSON string literal>)"
std::string reply_script(const std::string& reply_text);

class ShellHandler {
  public:
    ShellHandler(ShellUi& ui, std::shared_ptr<MaydayRun> mayday,
                 std::shared_ptr<StartupFlags> flags, std::string open_id, std::string quit_id)
        : ui_(ui),
          mayday_(std::move(mayday)),
          flags_(std::move(flags)),
          open_id_(std::move(open_id)),
          quit_id_(std::move(quit_id)) {}

    void on_event(const AppEvent& event);
    void on_close_requested();
    // Runs after every event while a stop is pending; true while one still is (the loop then
    // wakes again within 100 ms).
    bool pending_stop_check();
    bool stop_pending() const { return pending_quit_ || pending_close_; }

    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;

  private:
    void quit();
    void on_ui_ready();
    void on_startup_timeout();

    ShellUi& ui_;
    std::shared_ptr<MaydayRun> mayday_;
    std::shared_ptr<StartupFlags> flags_;
    std::string open_id_, quit_id_;
    std::vector<std::pair<std::string, std::string>> connect_to_;  // (menu id, device id)
    bool pending_quit_ = false, pending_close_ = false, ui_ready_logged_ = false;
    std::chrono::steady_clock::time_point stop_deadline_{};
};

}  // namespace vemto
