#include "platform/approval_prompt.hpp"

#include <gtk/gtk.h>

#include <list>

namespace vemto {

struct ApprovalPrompts::Impl : std::enable_shared_from_this<Impl> {
    struct Prompt {
        Impl* owner;
        const void* asker;
        std::string session;
        std::function<bool(bool)> answer;
        GtkWidget* dialog = nullptr;
        guint timer = 0;
    };
    ApprovalPromptOptions options;
    std::list<Prompt*> prompts;  // UI thread only

    void trace(const std::string& line) {
        if (options.trace) options.trace(line);
    }

    // Runs `body` on the UI thread, keeping this alive until then.
    void on_ui(std::function<void(Impl&)> body) {
        struct Call {
            std::shared_ptr<Impl> self;
            std::function<void(Impl&)> body;
        };
        auto* call = new Call{shared_from_this(), std::move(body)};
        g_idle_add_full(
            G_PRIORITY_HIGH_IDLE,
            +[](gpointer d) -> gboolean {
                auto* c = static_cast<Call*>(d);
                c->body(*c->self);
                return G_SOURCE_REMOVE;
            },
            call, +[](gpointer d) { delete static_cast<Call*>(d); });
    }

    void close(Prompt* p, const char* why) {
        prompts.remove(p);
        if (p->timer) g_source_remove(p->timer);
        gtk_widget_destroy(p->dialog);
        trace(std::string("approval ") + why + " " + p->session);
        delete p;
    }

    void show(const void* asker, const std::string& session, std::function<bool(bool)> answer) {
        // The same question again replaces the open one.
        for (Prompt* p : std::list<Prompt*>(prompts))
            if (p->asker == asker && p->session == session) close(p, "replaced");
        auto* p = new Prompt{this, asker, session, std::move(answer)};
        p->dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                   GTK_BUTTONS_NONE, "%s", "Allow a connection to this PC?");
        gtk_message_dialog_format_secondary_text(
            GTK_MESSAGE_DIALOG(p->dialog), "%s",
            ("Someone is asking to connect now (session " + session +
             "). If nobody answers, the connection is refused.")
                .c_str());
        gtk_dialog_add_buttons(GTK_DIALOG(p->dialog), "Deny", GTK_RESPONSE_REJECT, "Allow",
                               GTK_RESPONSE_ACCEPT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(p->dialog), GTK_RESPONSE_REJECT);
        gtk_window_set_title(GTK_WINDOW(p->dialog), "Vemto \u2014 connection request");
        gtk_window_set_keep_above(GTK_WINDOW(p->dialog), TRUE);
        gtk_window_set_urgency_hint(GTK_WINDOW(p->dialog), TRUE);
        g_signal_connect(
            p->dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer d) {
                auto* pr = static_cast<Prompt*>(d);
                // Closing the window counts as a refusal.
                bool allow = response == GTK_RESPONSE_ACCEPT;
                bool sent = pr->answer(allow);
                pr->owner->close(pr, !sent ? "unanswerable" : allow ? "allowed" : "denied");
            }),
            p);
        g_signal_connect(p->dialog, "map-event",
                         G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer d) {
                             auto* pr = static_cast<Prompt*>(d);
                             pr->owner->trace("approval shown " + pr->session);
                             int a = pr->owner->options.scripted_answer;
                             if (a >= 0)
                                 gtk_dialog_response(GTK_DIALOG(w),
                                                     a ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_REJECT);
                             return FALSE;
                         }),
                         p);
        p->timer = g_timeout_add(
            static_cast<guint>(options.wait.count()),
            +[](gpointer d) -> gboolean {
                auto* pr = static_cast<Prompt*>(d);
                pr->timer = 0;
                pr->owner->close(pr, "withdrawn");
                return G_SOURCE_REMOVE;
            },
            p);
        prompts.push_back(p);
        gtk_widget_show_all(p->dialog);
        gtk_window_present(GTK_WINDOW(p->dialog));
    }

    void withdraw(const void* asker) {
        for (Prompt* p : std::list<Prompt*>(prompts))
            if (p->asker == asker) close(p, "withdrawn");
    }
};

ApprovalPrompts::ApprovalPrompts(ApprovalPromptOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}

ApprovalPrompts::~ApprovalPrompts() = default;

void ApprovalPrompts::ask(const void* asker, std::string session,
                          std::function<bool(bool allow)> answer) {
    impl_->on_ui([asker, session = std::move(session), answer = std::move(answer)](
                     Impl& i) mutable { i.show(asker, session, std::move(answer)); });
}

void ApprovalPrompts::withdraw(const void* asker) {
    impl_->on_ui([asker](Impl& i) { i.withdraw(asker); });
}

}  // namespace vemto
