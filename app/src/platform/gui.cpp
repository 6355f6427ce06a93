#include "platform/gui.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/folders.hpp"

namespace vemto {
namespace {

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::exit(2);
}

// Defines `window.ipc` in the page's world. The message crosses into an isolated world as a DOM
// event; the page can neither reach that world's handler nor change what it reads as the
// document's address.
constexpr const char* PAGE_WORLD_SCRIPT = R"JS(
(() => {
  const post = (text) => {
    document.dispatchEvent(new CustomEvent('vemto-ipc', { detail: String(text) }));
  };
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({ postMessage: post }), writable: false, configurable: false,
  });
})();
)JS";
constexpr const char* GATE_WORLD = "vemto-gate";
constexpr const char* GATE_WORLD_SCRIPT = R"JS(
document.addEventListener('vemto-ipc', (event) => {
  window.webkit.messageHandlers.vemtoIpc.postMessage(
      { url: String(location.href), body: String(event.detail) });
}, true);
)JS";

struct ViewData {
    WebViewSetup setup;
};

GdkPixbuf* pixbuf_from_rgba(std::span<const unsigned char> rgba, int size) {
    if (rgba.size() != static_cast<std::size_t>(size * size * 4)) return nullptr;
    return gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                    nullptr, nullptr);
}

void serve_local_ui(WebKitURISchemeRequest* request, gpointer data) {
    auto* vd = static_cast<ViewData*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SchemeReply r = vd->setup.serve(method ? method : "GET", uri ? uri : "");
    GInputStream* stream = g_memory_input_stream_new_from_data(
        r.body.data(), static_cast<gssize>(r.body.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    if (!response) {
        fatal(r.status == 200 ? "the fixed embedded local-UI response is valid"
                              : "the fixed local-UI rejection response is valid");
    }
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) {
        soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
        if (name == "content-type")
            webkit_uri_scheme_response_set_content_type(response, std::string(value).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* vd = static_cast<ViewData*>(data);
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(v)) return;
    auto text_of = [&](const char* name) {
        JSCValue* p = jsc_value_object_get_property(v, name);
        std::string out;
        if (jsc_value_is_string(p)) {
            GBytes* bytes = jsc_value_to_string_as_bytes(p);
            gsize len = 0;
            auto* d = static_cast<const char*>(g_bytes_get_data(bytes, &len));
            out.assign(d ? d : "", len);
            g_bytes_unref(bytes);
        }
        g_object_unref(p);
        return out;
    };
    vd->setup.on_message(text_of("url"), text_of("body"));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* vd = static_cast<ViewData*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (vd->setup.allow_navigation(uri ? uri : ""))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* vd = static_cast<ViewData*>(data);
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (vd->setup.on_load) vd->setup.on_load(event == WEBKIT_LOAD_FINISHED, uri ? uri : "");
    WebKitWebResource* main = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
    if (event != WEBKIT_LOAD_FINISHED || !vd->setup.on_response || !response) return;
    // The engine keeps no headers of a scheme response here: only the status is seen.
    vd->setup.on_response(uri ? uri : "",
                          static_cast<int>(webkit_uri_response_get_status_code(response)));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* f = static_cast<std::function<void()>*>(data);
    if (*f) (*f)();
    return TRUE;
}

}  // namespace

bool gui_init(int& argc, char**& argv) {
    return gtk_init_check(&argc, &argv);
}
void gui_run() {
    gtk_main();
}
void gui_quit() {
    gtk_main_quit();
}

void gui_every(std::chrono::milliseconds period, std::function<void()> tick) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(period.count()),
        +[](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_CONTINUE;
        },
        new std::function<void()>(std::move(tick)),
        +[](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

bool GtkEventProxy::post(AppEvent event) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
    if (!scheduled_) {
        scheduled_ = true;
        g_idle_add(&GtkEventProxy::drain, this);
    }
    return true;
}

void GtkEventProxy::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

int GtkEventProxy::drain(void* self) {
    auto* p = static_cast<GtkEventProxy*>(self);
    for (;;) {
        AppEvent e;
        {
            std::lock_guard lock(p->mutex_);
            if (p->events_.empty()) {
                p->scheduled_ = false;
                return G_SOURCE_REMOVE;
            }
            e = std::move(p->events_.front());
            p->events_.pop_front();
        }
        p->handler_(std::move(e));
    }
}

GtkWidget* make_window(const WindowSetup& setup) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w) fatal("a window can be created");
    gtk_window_set_title(GTK_WINDOW(w), setup.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w), setup.width, setup.height);
    if (setup.min_width > 0) gtk_widget_set_size_request(w, setup.min_width, setup.min_height);
    if (!setup.icon_rgba.empty()) {
        GdkPixbuf* icon = pixbuf_from_rgba(setup.icon_rgba, 64);
        if (!icon) fatal("icon-64.rgba is 64*64*4 bytes");
        gtk_window_set_icon(GTK_WINDOW(w), icon);
        g_object_unref(icon);
    }
    auto* on_close = new std::function<void()>(setup.on_close);  // lives as long as the window
    g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), on_close);
    return w;
}

void show_window(GtkWidget* window) {
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}
void hide_window(GtkWidget* window) {
    gtk_widget_hide(window);
}
void set_window_title(GtkWidget* window, const std::string& title) {
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
}

WebKitWebContext* make_private_web_context(const std::string& profile_dir, std::string& error) {
    std::filesystem::path profile = profile_dir;
    if (!make_private_dirs(profile / "data") || !make_private_dirs(profile / "cache")) {
        error = "cannot create the profile folder " + profile_dir;
        return nullptr;
    }
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (profile / "data").c_str(), "base-cache-directory",
        (profile / "cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (!context) {
        error = "the web engine could not create its context";
        return nullptr;
    }
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    return context;
}

WebKitWebView* make_web_view(GtkWidget* window, const WebViewSetup& setup, std::string& error) {
    WebKitWebContext* context = make_private_web_context(setup.profile_dir, error);
    if (!context) return nullptr;
    auto* vd = new ViewData{setup};  // lives as long as the process
    webkit_web_context_register_uri_scheme(context, "vemto", serve_local_ui, vd, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* page_script =
        webkit_user_script_new(PAGE_WORLD_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript* gate_script = webkit_user_script_new_for_world(
        GATE_WORLD_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, GATE_WORLD, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page_script);
    webkit_user_content_manager_add_script(content, gate_script);
    webkit_user_script_unref(page_script);
    webkit_user_script_unref(gate_script);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(content, "vemtoIpc",
                                                                              GATE_WORLD)) {
        error = "the web engine refused the message handler";
        return nullptr;
    }
    g_signal_connect(content, "script-message-received::vemtoIpc", G_CALLBACK(on_script_message),
                     vd);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A page hidden in the tray would otherwise poll every few seconds instead of its period.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* f = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(f), "HiddenPageDOMTimerThrottling") == 0)
            webkit_settings_set_feature_enabled(settings, f, FALSE);
    }
    webkit_feature_list_unref(features);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "settings", settings,
                                              nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    if (!view) {
        error = "the web engine could not create a view";
        return nullptr;
    }
    GdkRGBA background{9 / 255.0, 8 / 255.0, 6 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), vd);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), vd);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), vd);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, setup.start_url.c_str());
    return view;
}

void eval_in_page(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {

int next_menu_id() {
    static int counter = 1000;
    return counter++;
}

struct MenuHook {
    std::shared_ptr<EventProxy> proxy;
    std::string id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
    auto* h = static_cast<MenuHook*>(data);
    h->proxy->post(app_event::Menu{h->id});  // a failed post is dropped
}

class IndicatorTray : public Tray {
  public:
    IndicatorTray(std::span<const unsigned char> icon, std::shared_ptr<EventProxy> proxy)
        : proxy_(std::move(proxy)) {
        menu_id_ = next_menu_id();
        menu_ = gtk_menu_new();
        open_ = item("Open Vemto");
        connect_item_ = gtk_menu_item_new_with_label("Connect to");
        connect_id_ = next_menu_id();
        quit_ = item("Quit Vemto");
        GtkWidget* sep1 = gtk_separator_menu_item_new();
        GtkWidget* sep2 = gtk_separator_menu_item_new();
        next_menu_id();
        next_menu_id();
        submenu_ = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(connect_item_), submenu_);
        gtk_widget_set_sensitive(connect_item_, FALSE);
        for (GtkWidget* w : {open_.widget, sep1, connect_item_, sep2, quit_.widget})
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
        gtk_widget_show_all(menu_);

        GdkPixbuf* pix = pixbuf_from_rgba(icon, 32);
        if (!pix) fatal("icon-32.rgba is 32*32*4 bytes");
        auto dir = runtime_dir();
        if (!make_private_dirs(dir)) fatal("the system tray is available");
        std::string icon_path = (dir / "tray-icon.png").string();
        if (!gdk_pixbuf_save(pix, icon_path.c_str(), "png", nullptr, nullptr))
            fatal("the system tray is available");
        g_object_unref(pix);
        indicator_ = app_indicator_new("vemto", icon_path.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator_) fatal("the system tray is available");
        app_indicator_set_title(indicator_, "Vemto");
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        // The indicator reports no click of its own; its secondary activation opens the window.
        app_indicator_set_secondary_activate_target(indicator_, open_.widget);
    }

    std::string open_id() const override { return open_.id; }
    std::string quit_id() const override { return quit_.id; }

    std::vector<std::string> set_connect_to(const std::vector<TrayMachine>& machines) override {
        GList* children = gtk_container_get_children(GTK_CONTAINER(submenu_));
        for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
        g_list_free(children);
        std::vector<std::string> ids;
        for (const auto& m : machines) {
            Item it = item(m.online ? m.name : m.name + " (offline)");
            gtk_widget_set_sensitive(it.widget, m.online);
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu_), it.widget);
            ids.push_back(it.id);
        }
        gtk_widget_show_all(submenu_);
        gtk_widget_set_sensitive(connect_item_, !machines.empty());
        return ids;
    }

  private:
    struct Item {
        GtkWidget* widget;
        std::string id;
    };
    Item item(const std::string& label) {
        Item it{gtk_menu_item_new_with_label(label.c_str()), std::to_string(next_menu_id())};
        if (!it.widget) fatal("tray menu accepts its own items");
        auto* hook = new MenuHook{proxy_, it.id};
        g_signal_connect_data(
            it.widget, "activate", G_CALLBACK(on_menu_activate), hook,
            [](gpointer d, GClosure*) { delete static_cast<MenuHook*>(d); }, GConnectFlags(0));
        return it;
    }

    std::shared_ptr<EventProxy> proxy_;
    int menu_id_ = 0, connect_id_ = 0;
    GtkWidget *menu_ = nullptr, *submenu_ = nullptr, *connect_item_ = nullptr;
    Item open_{}, quit_{};
    AppIndicator* indicator_ = nullptr;
};

}  // namespace

std::unique_ptr<Tray> make_tray(std::span<const unsigned char> icon_rgba_32,
                                std::shared_ptr<EventProxy> proxy) {
    return std::make_unique<IndicatorTray>(icon_rgba_32, std::move(proxy));
}

bool run_recovery_prompt_dialog(int scripted_answer, std::function<void()> on_shown) {
    GtkWidget* dialog = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, "%s",
        "Vemto could not start its built-in window. Open the secure Vemto portal in your "
        "browser instead?");
    gtk_window_set_title(GTK_WINDOW(dialog), "Vemto startup recovery");
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    struct Shown {
        int answer;
        std::function<void()> hook;
    };
    auto* shown = new Shown{scripted_answer, std::move(on_shown)};
    g_signal_connect_data(
        dialog, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer d) {
            auto* s = static_cast<Shown*>(d);
            if (s->hook) s->hook();
            if (s->answer >= 0)
                gtk_dialog_response(GTK_DIALOG(w), s->answer ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
            return FALSE;
        }),
        shown, [](gpointer d, GClosure*) { delete static_cast<Shown*>(d); }, GConnectFlags(0));
    gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return answer == GTK_RESPONSE_YES;
}

}  // namespace vemto
