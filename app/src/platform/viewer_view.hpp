// The web view of a viewer window: the service's own page, one script at document start, every
// navigation through a filter, no new windows, no scheme and no message handler.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace vemto {

struct ViewerViewSetup {
    std::string profile_dir;  // made 0700; shared by every viewer window, never the main one
    std::string start_url;
    std::string init_script;
    std::function<bool(const std::string& url)> allow_navigation;
    std::function<void(const std::string& url)> on_refused_window;  // may be empty
};

WebKitWebView* make_viewer_web_view(GtkWidget* window, const ViewerViewSetup& setup,
                                    std::string& error);

}  // namespace vemto
