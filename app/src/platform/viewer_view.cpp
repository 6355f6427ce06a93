#include "platform/viewer_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "platform/gui.hpp"

namespace vemto {
namespace {

struct ViewerData {
    ViewerViewSetup setup;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* vd = static_cast<ViewerData*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string url = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            if (vd->setup.on_refused_window) vd->setup.on_refused_window(url);
            webkit_policy_decision_ignore(decision);
        } else if (vd->setup.allow_navigation(url)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    return FALSE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* vd = static_cast<ViewerData*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (vd->setup.on_refused_window) vd->setup.on_refused_window(uri ? uri : "");
    return nullptr;
}

}  // namespace

WebKitWebView* make_viewer_web_view(GtkWidget* window, const ViewerViewSetup& setup,
                                    std::string& error) {
    WebKitWebContext* context = make_private_web_context(setup.profile_dir, error);
    if (!context) return nullptr;
    auto* vd = new ViewerData{setup};  // lives as long as the process
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(setup.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "settings", settings,
                                              nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    if (!view) {
        error = "the web engine could not create a view";
        return nullptr;
    }
    GdkRGBA black{0, 0, 0, 1.0};
    webkit_web_view_set_background_color(view, &black);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), vd);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), vd);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, setup.start_url.c_str());
    return view;
}

}  // namespace vemto
