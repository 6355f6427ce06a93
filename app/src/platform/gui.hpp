// The windowing layer: GTK windows, WebKit views on the "vemto" scheme, the tray, the event
// loop's proxy and the recovery prompt.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_event.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace vemto {

// False when there is no display.
bool gui_init(int& argc, char**& argv);
void gui_run();
void gui_quit();
// Calls `tick` on the UI thread every `period` for as long as the loop runs.
void gui_every(std::chrono::milliseconds period, std::function<void()> tick);

// Events posted from any thread, handed to `handler` on the UI thread in order.
class GtkEventProxy : public EventProxy {
  public:
    explicit GtkEventProxy(std::function<void(AppEvent)> handler) : handler_(std::move(handler)) {}
    bool post(AppEvent event) override;
    // After this every post fails (the loop has ended).
    void close();

  private:
    static int drain(void* self);
    std::mutex mutex_;
    std::deque<AppEvent> events_;
    bool scheduled_ = false, closed_ = false;
    std::function<void(AppEvent)> handler_;
};

struct WindowSetup {
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;         // 0: none
    std::span<const unsigned char> icon_rgba;  // 64x64; empty: none
    std::function<void()> on_close;            // the window is never destroyed by a close
};
GtkWidget* make_window(const WindowSetup& setup);
void show_window(GtkWidget* window);  // visible, in front, with the focus
void hide_window(GtkWidget* window);
void set_window_title(GtkWidget* window, const std::string& title);

struct SchemeReply {
    int status;
    std::vector<std::pair<std::string_view, std::string_view>> headers;  // in order
    std::span<const unsigned char> body;  // must outlive the response
};

struct WebViewSetup {
    std::string profile_dir;  // made 0700 before the engine sees it
    // Answers each request of the "vemto" scheme: method and address.
    std::function<SchemeReply(std::string_view, std::string_view)> serve;
    std::string start_url;
    // The document's address as an isolated script read it, and the body; on the UI thread.
    std::function<void(const std::string& url, const std::string& body)> on_message;
    std::function<void(bool finished, const std::string& url)> on_load;  // may be empty
    std::function<bool(const std::string& url)> allow_navigation;
    // Test builds: the main document's response as the engine received it, once loaded.
    std::function<void(const std::string& url, int status)> on_response;
};
// A sandboxed web context with its data in owner-only folders below `profile_dir`; nothing (and
// the reason) when it cannot be made.
WebKitWebContext* make_private_web_context(const std::string& profile_dir, std::string& error);
// A web view filling `window`; nothing (and the reason) when it cannot be built.
WebKitWebView* make_web_view(GtkWidget* window, const WebViewSetup& setup, std::string& error);
void eval_in_page(WebKitWebView* view, const std::string& script);

// The tray icon and its menu; ids are decimal texts from one counter starting at 1000.
class Tray {
  public:
    virtual ~Tray() = default;
    virtual std::string open_id() const = 0;
    virtual std::string quit_id() const = 0;
    virtual std::vector<std::string> set_connect_to(const std::vector<TrayMachine>& machines) = 0;
};
// Menu activations post Menu events, the icon's activation a TrayIcon event. Fatal stops on
// failure, as start-up has no way on without a tray.
std::unique_ptr<Tray> make_tray(std::span<const unsigned char> icon_rgba_32,
                                std::shared_ptr<EventProxy> proxy);

// The modal Yes/No warning of the start-up recovery, shown by this process; true for Yes.
// `scripted_answer` (tests: 1 yes, 0 no, -1 none) answers it once it is on screen.
bool run_recovery_prompt_dialog(int scripted_answer, std::function<void()> on_shown);

}  // namespace vemto
