// The window of a viewer: the service's own page in a browser engine that carries WebRTC and
// H.264, one script at document start, every navigation through a filter, no new windows. The
// engine is Debian's Chromium, as an app window driven over its private DevTools pipe.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

namespace vemto {

struct ViewerViewSetup {
    // The viewer windows' folder, made 0700; never the main window's. Chromium keeps one
    // browser to a folder, so each window open at once takes its own numbered folder in it.
    std::string profile_dir;
    std::string start_url;
    std::string init_script;                   // before the page's own scripts, in every document
    std::string title;                         // the whole window title
    int width = 1280, height = 800;            // the page's area
    std::span<const unsigned char> icon_rgba;  // the window's icon: square, 4 bytes a pixel
    // Every navigation of the window's documents, the first one included; false cancels it
    // (the page stays). Called on the engine's thread.
    std::function<bool(const std::string& url)> allow_navigation;
    std::function<void(const std::string& url)> on_refused_window;  // may be empty
    std::function<void()> on_closed;  // the window went away (closed, or the browser ended)
};

class ViewerView {
  public:
    virtual ~ViewerView() = default;
    // Closes the window and ends its browser.
    virtual void close() = 0;
};

// The window once it shows the start address, or nothing with `error` set.
std::unique_ptr<ViewerView> make_viewer_view(const ViewerViewSetup& setup, std::string& error);

}  // namespace vemto
