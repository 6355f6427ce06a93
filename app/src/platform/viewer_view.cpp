#include "platform/viewer_view.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/devtools_pipe.hpp"
#include "platform/folders.hpp"
#include "platform/window_icon.hpp"

namespace vemto {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* BROWSER = "/usr/bin/chromium";
// Windows open at once that each get a folder of their own; past it no window opens.
constexpr int MAX_WINDOWS = 64;
// A cold browser start on a loaded machine takes seconds; each step waits this long at most.
constexpr std::chrono::seconds STEP_LIMIT{30};
// Time the browser gets to close by itself before it is ended by force.
constexpr std::chrono::seconds CLOSE_GRACE{2};
constexpr const char* TITLE_WORLD = "vemto-window";

// A blank app page to set up on before the first real navigation, which then passes the filter.
constexpr const char* BLANK_APP_PAGE = "data:text/html,";

// The window's title is the page's: a script of its own world keeps it at the viewer's title.
std::string title_script(const std::string& title) {
    return "(()=>{const t=" + json(title).dump(-1, ' ', false, json::error_handler_t::replace) +
           ";const fix=()=>{if(document.title!==t)document.title=t;};try{new MutationObserver(fix)"
           ".observe(document,{subtree:true,childList:true,characterData:true});fix();}catch(e){}})"
           "()";
}

// The first numbered folder that no other viewer window holds, locked for this process's life.
std::optional<fs::path> take_window_folder(const fs::path& root, std::string& error) {
    if (!make_private_dirs(root)) {
        error = "cannot create the viewer profile folder " + root.string();
        return std::nullopt;
    }
    for (int n = 0; n < MAX_WINDOWS; ++n) {
        fs::path lock = root / ("window-" + std::to_string(n) + ".lock");
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // Held open, so the lock lasts as long as this process.
        fs::path dir = root / ("window-" + std::to_string(n));
        if (make_private_dirs(dir)) return dir;
        ::close(fd);
        error = "cannot create the viewer profile folder " + dir.string();
        return std::nullopt;
    }
    error = "too many viewer windows are open";
    return std::nullopt;
}

std::vector<std::string> browser_args(const ViewerViewSetup& setup, const fs::path& folder) {
    std::vector<std::string> args = {
        "--remote-debugging-pipe",
        "--user-data-dir=" + folder.string(),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--log-level=3",
        // The viewer keeps no passwords: without this the browser asks the desktop's keyring
        // (and its unlock prompt) before it loads any page.
        "--password-store=basic",
        // The remote screen is a live stream: it plays without a click, as in the product's view.
        "--autoplay-policy=no-user-gesture-required",
        // A covered viewer window keeps its picture live, as a window of the app's own does.
        "--disable-backgrounding-occluded-windows",
        "--disable-renderer-backgrounding",
        "--window-size=" + std::to_string(setup.width) + "," + std::to_string(setup.height),
        std::string("--app=") + BLANK_APP_PAGE,
    };
    // The browser refuses its sandbox to root; tests and the demo run as root.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
#ifdef VEMTO_TEST_HOOKS
    // Test builds meet the stand-in service and the agent on this machine, often with loopback
    // alone: without these the browser gathers no candidate there.
    args.push_back("--allow-loopback-in-peer-connection");
    args.push_back("--disable-features=WebRtcHideLocalIpsWithMdns");
#endif
    return args;
}

class ChromiumViewer : public ViewerView {
  public:
    explicit ChromiumViewer(ViewerViewSetup setup) : setup_(std::move(setup)) {}
    ~ChromiumViewer() override { close(); }

    bool open(std::string& error) {
        auto folder = take_window_folder(setup_.profile_dir, error);
        if (!folder) return false;
        auto pipe = DevToolsPipe::launch(
            BROWSER, browser_args(setup_, *folder), [this](const json& e) { on_event(e); },
            [this] { closed(); });
        if (!pipe) {
            error = "couldn't start the browser: " + pipe.error();
            return false;
        }
        pipe_ = std::move(*pipe);
        live_.store(pipe_.get());
        if (!setup_.icon_rgba.empty()) {
            std::string why;
            icon_ = WindowIconKeeper::start(pipe_->pid(), setup_.icon_rgba, why);
            if (!icon_)
                std::fprintf(stderr, "Warning: the viewer window keeps the browser's icon: %s\n",
                             why.c_str());
        }
        auto step = [&](const char* method, json params, const std::string& session = "") {
            auto r = pipe_->call(method, std::move(params), session, STEP_LIMIT);
            if (!r && error.empty()) error = "the browser window could not be set up: " + r.error();
            return r ? *r : json();
        };
        json targets = step("Target.getTargets", json::object());
        for (const auto& t : targets.value("targetInfos", json::array()))
            if (t.value("type", "") == "page") {
                std::lock_guard lk(mu_);
                target_ = t.value("targetId", "");
                break;
            }
        if (target_.empty()) {
            if (error.empty()) error = "the browser opened no window";
            return false;
        }
        step("Target.setAutoAttach",
             {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
        json attached = step("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}});
        {
            std::lock_guard lk(mu_);
            session_ = attached.value("sessionId", "");
        }
        if (session_.empty()) return false;
        step("Page.enable", json::object(), session_);
        step("Page.addScriptToEvaluateOnNewDocument", {{"source", setup_.init_script}}, session_);
        step("Page.addScriptToEvaluateOnNewDocument",
             {{"source", title_script(setup_.title)}, {"worldName", TITLE_WORLD}}, session_);
        step("Fetch.enable",
             {{"patterns", json::array({{{"urlPattern", "*"},
                                         {"resourceType", "Document"},
                                         {"requestStage", "Request"}}})}},
             session_);
        size_page_area();
        if (!error.empty()) return false;
        // Cancelled by the filter, the first navigation leaves the window empty, as it should.
        pipe_->call("Page.navigate", {{"url", setup_.start_url}}, session_, STEP_LIMIT);
        return !pipe_->gone();
    }

    void close() override {
        if (pipe_) pipe_->close(CLOSE_GRACE);
        icon_.reset();
    }

  private:
    // The window's outer size is what the browser sets: its own frame is added to the page's area.
    void size_page_area() {
        auto win =
            pipe_->call("Browser.getWindowForTarget", {{"targetId", target_}}, "", STEP_LIMIT);
        auto frame = pipe_->call("Runtime.evaluate",
                                 {{"expression", "[outerWidth-innerWidth,outerHeight-innerHeight]"},
                                  {"returnByValue", true}},
                                 session_, STEP_LIMIT);
        if (!win || !frame) return;
        int dw = 0, dh = 0;
        const json& v = (*frame)["result"]["value"];
        if (v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number()) {
            dw = v[0].get<int>();
            dh = v[1].get<int>();
        }
        pipe_->call("Browser.setWindowBounds",
                    {{"windowId", (*win).value("windowId", 0)},
                     {"bounds", {{"width", setup_.width + dw}, {"height", setup_.height + dh}}}},
                    "", STEP_LIMIT);
    }

    void on_event(const json& e) {
        DevToolsPipe* pipe = live_.load();
        if (!pipe) return;
        std::string method = e.value("method", "");
        const json& p = e.contains("params") ? e["params"] : json::object();
        std::string target, session;
        {
            std::lock_guard lk(mu_);
            target = target_;
            session = session_;
        }
        if (method == "Fetch.requestPaused") {
            std::string url = p["request"].value("url", "") + p["request"].value("urlFragment", "");
            bool allow = setup_.allow_navigation && setup_.allow_navigation(url);
            if (allow)
                pipe->post("Fetch.continueRequest", {{"requestId", p.value("requestId", "")}},
                           e.value("sessionId", ""));
            else  // aborted, the navigation leaves the current page in place (no error page)
                pipe->post("Fetch.failRequest",
                           {{"requestId", p.value("requestId", "")}, {"errorReason", "Aborted"}},
                           e.value("sessionId", ""));
        } else if (method == "Target.attachedToTarget") {
            const json& info = p["targetInfo"];
            std::string child = p.value("sessionId", "");
            if (info.value("type", "") == "page" && info.value("targetId", "") != target) {
                if (setup_.on_refused_window) setup_.on_refused_window(info.value("url", ""));
                pipe->post("Runtime.runIfWaitingForDebugger", json::object(), child);
                pipe->post("Target.closeTarget", {{"targetId", info.value("targetId", "")}});
            } else if (p.value("waitingForDebugger", false)) {
                pipe->post("Runtime.runIfWaitingForDebugger", json::object(), child);
            }
        } else if (method == "Target.detachedFromTarget" && !session.empty() &&
                   p.value("sessionId", "") == session) {
            closed();
        }
    }

    void closed() {
        if (closed_.exchange(true)) return;
        if (setup_.on_closed) setup_.on_closed();
    }

    ViewerViewSetup setup_;
    std::unique_ptr<DevToolsPipe> pipe_;
    std::unique_ptr<WindowIconKeeper> icon_;
    std::atomic<DevToolsPipe*> live_{nullptr};  // for the reader thread, once pipe_ is set
    std::mutex mu_;
    std::string target_, session_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<ViewerView> make_viewer_view(const ViewerViewSetup& setup, std::string& error) {
    auto view = std::make_unique<ChromiumViewer>(setup);
    if (!view->open(error)) {
        view->close();
        if (error.empty()) error = "the browser window closed while it was set up";
        return nullptr;
    }
    return view;
}

}  // namespace vemto
