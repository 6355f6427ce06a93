#include "shell/app_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/build_settings.hpp"
#include "platform/approval_prompt.hpp"
#include "platform/credential_store.hpp"
#include "platform/folders.hpp"
#include "platform/gui.hpp"
#include "platform/instance_guard.hpp"
#include "platform/process.hpp"
#include "platform/startup_log.hpp"
#include "platform/viewer_view.hpp"
#include "services/agent_slot.hpp"
#include "services/mayday_run.hpp"
#include "services/request_queue.hpp"
#include "services/session.hpp"
#include "services/update_check.hpp"
#include "services/viewer.hpp"
#include "services/workers.hpp"
#include "shell/embedded.hpp"
#include "shell/event_loop.hpp"
#include "shell/local_ui.hpp"

namespace vemto {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto MAIN_STARTUP_TIMEOUT = std::chrono::seconds(5);
constexpr auto WATCHDOG_TIMEOUT = std::chrono::seconds(10);
constexpr auto SMOKE_TIMEOUT = std::chrono::seconds(10);
constexpr const char* MAIN_PROFILE = "WebKit-main-v2";
constexpr const char* VIEWER_PROFILE = "Chromium-viewer-v2";
constexpr auto VIEWER_POLL = std::chrono::milliseconds(250);
constexpr const char* RECOVERY_PROMPT_SWITCH = "--startup-recovery-prompt";
constexpr const char* XDG_OPEN = "/usr/bin/xdg-open";
// A test build says so where a person looks first.
#ifdef VEMTO_TEST_HOOKS
constexpr const char* MAIN_TITLE = "Vemto (test build)";
#else
constexpr const char* MAIN_TITLE = "Vemto";
#endif

[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    end_process(2);
}

void start_thread(auto&& body) {
    try {
        std::thread(std::forward<decltype(body)>(body)).detach();
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

// Test builds only: lines on standard output that let tests see the shell's decisions.
void trace(const std::string& line) {
#ifdef VEMTO_TEST_HOOKS
    static const bool on = [] {
        const char* v = std::getenv("VEMTO_TEST_TRACE");
        return v && std::string(v) == "1";
    }();
    if (on) {
        std::printf("trace: %s\n", line.c_str());
        std::fflush(stdout);
    }
#else
    (void)line;
#endif
}

std::string test_env(const char* name) {
#ifdef VEMTO_TEST_HOOKS
    const char* v = std::getenv(name);
    return v ? v : "";
#else
    (void)name;
    return "";
#endif
}

// The page's time to report ready. Test builds may lengthen it (VEMTO_TEST_STARTUP_MS) so that
// a loaded test machine does not turn a slow start into the recovery prompt.
std::chrono::milliseconds startup_timeout() {
    std::string ms = test_env("VEMTO_TEST_STARTUP_MS");
    if (!ms.empty()) {
        char* end = nullptr;
        unsigned long v = std::strtoul(ms.c_str(), &end, 10);
        if (end && *end == '\0' && v > 0) return std::chrono::milliseconds(v);
    }
    return MAIN_STARTUP_TIMEOUT;
}

// The page served at the local address: the embedded one, or in test builds the file named by
// VEMTO_TEST_PAGE (read once, kept for the process's life).
std::span<const unsigned char> served_page() {
    static const std::string* bytes = []() -> std::string* {
        std::string file = test_env("VEMTO_TEST_PAGE");
        if (file.empty())
            return new std::string(page_with_origin(embedded_page(), service_origin()));
        std::ifstream in(file, std::ios::binary);
        if (!in) fatal("VEMTO_TEST_PAGE cannot be read");
        std::string raw(std::istreambuf_iterator<char>(in), {});
        return new std::string(page_with_origin(
            {reinterpret_cast<const unsigned char*>(raw.data()), raw.size()}, service_origin()));
    }();
    return {reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()};
}

std::string start_url() {
    std::string url = test_env("VEMTO_TEST_START_URL");
    return url.empty() ? std::string(LOCAL_UI_URL) : url;
}

bool allow_navigation(const std::string& url) {
    if (is_local_ui_url(url)) return true;
    std::string test_start = test_env("VEMTO_TEST_START_URL");
    bool allowed = !test_start.empty() && url == test_start;
    if (!allowed) trace("navigation refused " + url);
    return allowed;
}

std::function<void(const std::string&, int)> response_trace() {
#ifdef VEMTO_TEST_HOOKS
    return [](const std::string& url, int status) {
        trace("response " + url + " " + std::to_string(status));
    };
#else
    return nullptr;
#endif
}

SchemeReply serve(std::string_view method, std::string_view uri) {
    LocalUiResponse r = local_ui_response(method, uri, served_page());
    return {r.status, r.headers, r.body};
}

void timer_thread(std::shared_ptr<EventProxy> proxy, Clock::duration after) {
    start_thread([proxy = std::move(proxy), after] {
        std::this_thread::sleep_for(after);
        proxy->post(app_event::StartupTimeout{});
    });
}

// Asks in a child process (this program with the prompt switch), so the question appears even
// while this process's UI thread is blocked; on Yes opens the portal in the user's browser.
void offer_browser_portal() {
    SpawnOptions prompt;
    prompt.program = own_exe_path();
    prompt.args = {RECOVERY_PROMPT_SWITCH};
    auto child = spawn_process(prompt);
    if (!child) return;
    if (child->wait() != 0) return;
    SpawnOptions open;
    open.program = XDG_OPEN;
    open.args = {service_origin() + "/portal.html"};
    open.in = Stdio::Null;
    auto opener = spawn_process(open);
    if (!opener) return;
    trace("portal opened");
    // Not watched: only reaped, so no zombie stays behind.
    start_thread([c = std::make_shared<ChildProcess>(std::move(*opener))] { c->wait(); });
}

void startup_watchdog(std::shared_ptr<StartupFlags> flags) {
    start_thread([flags = std::move(flags)] {
        std::this_thread::sleep_for(WATCHDOG_TIMEOUT);
        if (flags->ui_ready.load()) return;
        if (!flags->claim_portal()) return;
        append_startup_log("main UI startup exceeded ten seconds; offering browser portal");
        offer_browser_portal();
    });
}

ApprovalPromptOptions approval_prompt_options() {
    ApprovalPromptOptions o;
    o.trace = trace;
    std::string answer = test_env("VEMTO_TEST_APPROVAL_ANSWER");
    if (answer == "allow") o.scripted_answer = 1;
    if (answer == "deny") o.scripted_answer = 0;
    if (std::string ms = test_env("VEMTO_TEST_APPROVAL_WAIT_MS"); !ms.empty())
        o.wait = std::chrono::milliseconds(std::strtoul(ms.c_str(), nullptr, 10));
    return o;
}

class MainUi : public ShellUi {
  public:
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    Tray* tray = nullptr;

    void show_main_window() override {
        show_window(window);
        trace("window shown");
    }
    void hide_main_window() override {
        hide_window(window);
        trace("window hidden");
    }
    void set_main_title(const std::string& title) override {
        set_window_title(window, title);
        trace("title " + title);
    }
    void eval_script(const std::string& script) override {
        if (view) eval_in_page(view, script);
        trace("eval " + script);
    }
    std::vector<std::string> set_connect_to(const std::vector<TrayMachine>& machines) override {
        return tray->set_connect_to(machines);
    }
    void exit_loop() override {
        trace("exit");
        gui_quit();
    }
    void offer_browser_portal() override { vemto::offer_browser_portal(); }
    // Off the UI thread: a ticket request and a window start may take seconds.
    bool connect_to(const std::string& device_id) override {
        start_thread([services = services, device_id] {
            auto r = connect_from_tray(device_id, services, default_service_settings());
            trace(r ? "tray viewer opened " + device_id : "tray viewer failed: " + r.error());
        });
        return true;
    }
    Services services;
};

int main_mode() {
    InstanceGuard guard;
    if (!guard.acquire()) {
        guard.ask_first_to_show();
        trace("another instance runs");
        return 0;
    }

    trace("main pid " + std::to_string(::getpid()));
    std::shared_ptr<CredentialStore> store = make_account_store();
    auto session = std::make_shared<SessionRecord>();
    session->state = load_session(*store);
    trace("session email=" + session->state.email +
          " token=" + (session->state.token.empty() ? "none" : "present"));
    auto agent = std::make_shared<AgentSlot>();
    auto mayday = std::make_shared<MaydayRun>(agent);
    agent->update_check = [mayday] { return run_update_check(default_update_setup(mayday.get())); };
    auto prompts = std::make_shared<ApprovalPrompts>(approval_prompt_options());
    // The answer holds the agent's input open while its question is on screen.
    agent->signals.approval = [prompts](std::shared_ptr<AgentInput> input, const std::string& s) {
        const void* asker = input.get();
        prompts->ask(asker, s,
                     [input = std::move(input), s](bool allow) { return input->answer(s, allow); });
    };
    agent->signals.ended = [prompts](std::shared_ptr<AgentInput> input) {
        prompts->withdraw(input.get());
    };

    bool signed_in = !session->state.email.empty();
    if (signed_in || read_agent_identity()) {
        std::lock_guard lock(agent->mutex);
        if (auto r = start_unattended_agent(*agent); r)
            trace("agent started");
        else
            trace("agent not started: " + r.error());
    }

    auto ui = std::make_shared<MainUi>();
    auto flags = std::make_shared<StartupFlags>();
    std::unique_ptr<ShellHandler> handler;
    auto proxy = std::make_shared<GtkEventProxy>([&](AppEvent e) {
        if (std::holds_alternative<app_event::UiReady>(e)) trace("ui ready");
        handler->on_event(e);
    });

    auto tray = make_tray(embedded_icon_32(), proxy);
    ui->tray = tray.get();
    handler = std::make_unique<ShellHandler>(*ui, mayday, flags, tray->open_id(), tray->quit_id());

    WindowSetup win{
        MAIN_TITLE, 720, 900, 620, 640, embedded_icon_64(), [&] {
                       handler->on_close_requested(); }};
    ui->window = make_window(win);

    auto [request_tx, request_rx] = RequestQueue::make();
    Services services{session, agent, mayday, store};
    ui->services = services;
    start_thread(
        [session, proxy] { machine_list_thread(session, proxy, default_service_settings()); });
    start_thread([rx = std::move(request_rx), proxy, services]() mutable {
        request_worker(std::move(rx), proxy, services);
    });
    auto [control_tx, control_rx] = RequestQueue::make();
    start_thread([rx = std::move(control_rx), proxy, mayday]() mutable {
        control_worker(std::move(rx), proxy, mayday);
    });

    fs::path profile = local_data_subdir(MAIN_PROFILE);
    startup_watchdog(flags);

    WebViewSetup setup;
    setup.profile_dir = profile.string();
    setup.serve = serve;
    setup.start_url = start_url();
    setup.allow_navigation = allow_navigation;
    setup.on_load = [](bool finished, const std::string& url) {
        append_startup_log(std::string("main page ") + (finished ? "finished" : "started") + ": " +
                           url);
    };
    setup.on_response = response_trace();
    setup.on_message = [proxy, flags, request_tx, control_tx](const std::string& url,
                                                              const std::string& body) mutable {
        switch (route_ipc_message(url, body)) {
            case GateRoute::Rejected:
                append_startup_log("rejected IPC from a non-local document");
                trace("rejected " + body);
                return;
            case GateRoute::UiReady:
                flags->ui_ready.store(true);
                proxy->post(app_event::UiReady{});
                return;
            case GateRoute::Control:
                trace("queued control " + body);
                control_tx.send(body);
                return;
            case GateRoute::Request:
                trace("queued request " + body);
                request_tx.send(body);
                return;
        }
    };
    std::string error;
    ui->view = make_web_view(ui->window, setup, error);
    if (!ui->view) {
        append_startup_log("main WebView build failed: " + error);
        if (flags->claim_portal()) offer_browser_portal();
        std::fprintf(stderr, "Error: %s\n", error.c_str());
        return 1;
    }
    append_startup_log(std::string("main WebView built with profile ") + MAIN_PROFILE +
                       " and origin " + std::string(LOCAL_UI_URL));
    guard.listen(proxy);
    timer_thread(proxy, startup_timeout());
    trace("main window built");

    // While a safe stop is pending the loop looks again at least every 100 ms.
    gui_every(std::chrono::milliseconds(100), [sh = handler.get()] {
        if (sh->stop_pending()) sh->pending_stop_check();
    });
    gui_run();
    proxy->close();
    return 0;
}

int smoke_mode() {
    auto created = std::make_shared<Clock::time_point>();
    fs::path profile;
    auto finish = [&profile](int status) {
        std::error_code ec;
        if (!profile.empty()) fs::remove_all(profile, ec);
        end_process(status);
    };
    auto proxy = std::make_shared<GtkEventProxy>([&, created](AppEvent e) {
        if (std::holds_alternative<app_event::UiReady>(e)) {
            auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *created);
            std::printf("ui ready after %lld ms\n", static_cast<long long>(ms.count()));
            finish(0);
        }
        if (std::holds_alternative<app_event::StartupTimeout>(e)) {
            std::fprintf(stderr, "the page did not report ready within 10 seconds\n");
            finish(1);
        }
    });
    WindowSetup win{"Vemto WebKit smoke", 640, 480, 0, 0, {}, [&] {
                        std::fprintf(stderr, "the smoke window was closed\n");
                        finish(1);
                    }};
    GtkWidget* window = make_window(win);

    // A fresh private folder per run, removed when the run ends.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vemto-webkit-smoke-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "Error: cannot create the smoke profile folder\n");
        return 1;
    }
    profile = tmpl;

    WebViewSetup setup;
    setup.profile_dir = profile.string();
    setup.serve = serve;
    setup.start_url = start_url();
    setup.allow_navigation = allow_navigation;
    setup.on_message = [proxy](const std::string& url, const std::string& body) {
        if (smoke_message_is_ready(url, body)) proxy->post(app_event::UiReady{});
    };
    *created = Clock::now();
    std::string error;
    if (!make_web_view(window, setup, error)) {
        std::fprintf(stderr, "Error: %s\n", error.c_str());
        finish(1);
    }
    timer_thread(proxy, SMOKE_TIMEOUT);
    gui_run();
    finish(1);
    return 1;
}

// The navigation channel and the window's end, both polled by the viewer's loop.
struct ViewerSignals {
    std::mutex mu;
    std::condition_variable cv;
    bool navigation_close = false, window_gone = false;
    void set(bool ViewerSignals::*flag) {
        std::lock_guard lk(mu);
        this->*flag = true;
        cv.notify_all();
    }
};

int viewer_mode(const std::vector<std::string>& args) {
    ViewerArgs va = viewer_args(args);
    std::string input;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        input.append(buf, static_cast<std::size_t>(n));
    }
    auto credential = parse_viewer_credential(input);
    if (!credential) {
        trace("viewer credential refused: " + credential.error());
        return 1;
    }
    auto signals = std::make_shared<ViewerSignals>();
    const std::string origin = service_origin();
    ViewerViewSetup setup;
    setup.profile_dir = local_data_subdir(VIEWER_PROFILE).string();
    setup.start_url = va.url;
    setup.init_script = viewer_init_script(origin, *credential);
    setup.title = "Vemto \u2014 " + va.title;
    setup.icon_rgba = embedded_icon_64();
    setup.allow_navigation = [origin, signals](const std::string& url) {
        switch (viewer_navigation_filter(url, origin)) {
            case ViewerNavigation::Allow:
                trace("viewer navigation " + url);
                return true;
            case ViewerNavigation::Close:
                trace("viewer closing for " + url);
                signals->set(&ViewerSignals::navigation_close);
                return false;
            case ViewerNavigation::Cancel:
                break;
        }
        trace("viewer navigation refused " + url);
        return false;
    };
    setup.on_refused_window = [](const std::string& url) { trace("viewer window refused " + url); };
    setup.on_closed = [signals] { signals->set(&ViewerSignals::window_gone); };
    // The opener waits for one byte on our standard output once the window is built; everything
    // else goes where errors go.
    int opener = ::dup(1);
    std::fflush(stdout);
    ::dup2(2, 1);
    std::string error;
    auto view = make_viewer_view(setup, error);
    if (!view) {
        std::fprintf(stderr, "Error: %s\n", error.c_str());
        return 1;
    }
    [[maybe_unused]] auto n = ::write(opener, "1", 1);
    ::close(opener);
    trace("viewer window built");
    // The loop looks at the navigation channel at least every 250 ms.
    std::unique_lock lk(signals->mu);
    while (!signals->navigation_close && !signals->window_gone)
        signals->cv.wait_for(lk, VIEWER_POLL);
    bool by_user = signals->window_gone && !signals->navigation_close;
    lk.unlock();
    trace(by_user ? "viewer closed" : "viewer closing");
    view->close();
    return 0;
}

int recovery_prompt_mode() {
    int answer = -1;
    std::string scripted = test_env("VEMTO_TEST_PROMPT_ANSWER");
    if (scripted == "yes") answer = 1;
    if (scripted == "no") answer = 0;
    bool yes = run_recovery_prompt_dialog(answer, [] { trace("recovery prompt shown"); });
    return yes ? 0 : 1;
}

}  // namespace

int app_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    AppMode mode = select_mode(args);
    if (!gui_init(argc, argv)) {
        std::fprintf(stderr, "Error: no display is available for the app's window\n");
        return 1;
    }
    switch (mode) {
        case AppMode::Smoke:
            return smoke_mode();
        case AppMode::Viewer:
            end_process(viewer_mode(args));
        case AppMode::RecoveryPrompt:
            return recovery_prompt_mode();
        case AppMode::Main: {
            int status = main_mode();
            end_process(status);
        }
    }
    return 1;
}

}  // namespace vemto
