#include "shell/event_loop.hpp"

#include <nlohmann/json.hpp>

#include "platform/startup_log.hpp"
#include "services/mayday_run.hpp"

namespace vemto {
namespace {

constexpr const char* STOPPING_FOR_QUIT =
    "window.__zrMaydayStoppingForQuit&&window.__zrMaydayStoppingForQuit()";
constexpr const char* STOP_FAILED = "window.__zrMaydayStopFailed&&window.__zrMaydayStopFailed()";
constexpr const char* CREDENTIAL_RETIRED =
    "window.__zrMaydayCredentialRetired&&window.__zrMaydayCredentialRetired()";

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::string reply_script(const std::string& reply_text) {
    std::string literal;
    literal.reserve(128);
    try {
        literal = nlohmann::json(reply_text).dump();
    } catch (const nlohmann::json::exception&) {
        literal = "\"\"";
    }
    return "window.__zrReply&&window.__zrReply(" + literal + ")";
}

void ShellHandler::on_event(const AppEvent& event) {
    std::visit(Overloaded{
                   [&](const app_event::Reply& r) { ui_.eval_script(reply_script(r.text)); },
                   [&](const app_event::Machines& m) {
                       auto ids = ui_.set_connect_to(m.machines);
                       connect_to_.clear();
                       for (std::size_t i = 0; i < ids.size() && i < m.machines.size(); ++i)
                           connect_to_.emplace_back(ids[i], m.machines[i].device_id);
                   },
                   [&](const app_event::Menu& m) {
                       if (m.id == open_id_) return ui_.show_main_window();
                       if (m.id == quit_id_) return quit();
                       for (const auto& [id, device] : connect_to_) {
                           if (id != m.id) continue;
                           ui_.connect_to(device);  // a failure leaves no trace
                           return;
                       }
                   },
                   [&](const app_event::TrayIcon&) { ui_.show_main_window(); },
                   [&](const app_event::UiReady&) { on_ui_ready(); },
                   [&](const app_event::StartupTimeout&) { on_startup_timeout(); },
               },
               event);
    if (stop_pending()) pending_stop_check();
}

void ShellHandler::quit() {
    std::lock_guard lock(mayday_->mutex);
    if (!mayday_->child_is_running() || mayday_->stop_confirmed()) return ui_.exit_loop();
    mayday_->cancel_unattended_resume();
    ui_.show_main_window();
    if (mayday_->revoke_mayday(false)) {
        pending_quit_ = true;
        pending_close_ = false;
        stop_deadline_ = clock() + MAYDAY_STOP_WAIT;
        ui_.eval_script(STOPPING_FOR_QUIT);
    } else {
        pending_quit_ = false;
        ui_.eval_script(STOP_FAILED);
    }
}

void ShellHandler::on_close_requested() {
    {
        std::unique_lock lock(mayday_->mutex);
        if (!mayday_->child_is_running() || mayday_->stop_confirmed()) {
            lock.unlock();
            ui_.eval_script(CREDENTIAL_RETIRED);
            ui_.hide_main_window();
        } else {
            bool started = mayday_->revoke_mayday(true).has_value();
            lock.unlock();
            ui_.show_main_window();
            if (started) {
                if (!stop_pending()) stop_deadline_ = clock() + MAYDAY_STOP_WAIT;
                pending_close_ = true;
                ui_.eval_script(STOPPING_FOR_QUIT);
            } else {
                ui_.eval_script(STOP_FAILED);
            }
        }
    }
    if (stop_pending()) pending_stop_check();
}

bool ShellHandler::pending_stop_check() {
    bool confirmed, running, overdue = false;
    {
        std::lock_guard lock(mayday_->mutex);
        confirmed = mayday_->stop_confirmed();
        running = mayday_->running();
        if (!confirmed && running && clock() >= stop_deadline_) {
            overdue = true;
            // Quit leaves: the end of its input is a revoke to the agent, and its orphan
            // watchdog finishes the job once the app is gone.
            if (pending_quit_) mayday_->close_input();
        }
    }
    if (confirmed) {
        if (pending_quit_) {
            ui_.exit_loop();
        } else {
            pending_close_ = false;
            ui_.eval_script(CREDENTIAL_RETIRED);
            ui_.hide_main_window();
        }
    } else if (overdue && pending_quit_) {
        ui_.exit_loop();
    } else if (!running || overdue) {
        // An overdue close keeps the window; the revoke goes on, and a later confirmation
        // still resumes unattended access.
        pending_quit_ = pending_close_ = false;
        ui_.show_main_window();
        ui_.eval_script(STOP_FAILED);
    }
    return stop_pending();
}

void ShellHandler::on_ui_ready() {
    if (ui_ready_logged_) return;
    ui_ready_logged_ = true;
    append_startup_log("main UI ready after first paint");
}

void ShellHandler::on_startup_timeout() {
    if (flags_->ui_ready.load()) return;
    if (!flags_->claim_portal()) return;
    append_startup_log("main UI startup timed out; offering browser portal");
    ui_.set_main_title(RECOVERY_TITLE);
    ui_.offer_browser_portal();
}

}  // namespace vemto
