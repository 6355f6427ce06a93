// The clipboard follows both ways on a private X screen: what another program copies reaches the
// viewer as text and as a PNG in pieces, the viewer's text lands on the clipboard without coming
// back, and an atomic paste puts its text there and presses V under the viewer's held Ctrl.
#include "platform/clipboard.hpp"

#include <png.h>

#include <thread>

#include "control/clipboard_hub.hpp"
#include "support/enrolled.hpp"
#include "support/own_xvfb.hpp"
// Last: Xlib defines names (None, Bool) that the headers above use.
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "platform/x11_clip_owner.hpp"

namespace zr::test {
namespace {

using testing::ViewerRecord;

std::vector<std::string> clipboard_texts(const ViewerRecord& r) {
    std::vector<std::string> out;
    for (auto& j : control_messages(r, "clipboard")) out.push_back(j.value("text", ""));
    return out;
}

bool has_text(const ViewerRecord& r, const std::string& t) {
    auto all = clipboard_texts(r);
    return std::find(all.begin(), all.end(), t) != all.end();
}

// The binary messages of "control" put together up to the first piece flagged last.
std::optional<std::vector<uint8_t>> first_blob(const ViewerRecord& r) {
    std::vector<uint8_t> png;
    for (auto& m : r.on("control")) {
        if (m.is_text || m.data.empty()) continue;
        png.insert(png.end(), m.data.begin() + 1, m.data.end());
        if (m.data[0] == 1) return png;
    }
    return std::nullopt;
}

bool clipboard_holds(const std::string& want) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (auto t = platform::clipboard()->read_text(); t && *t == want) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A focused window that sees the keys typed on the screen.
struct KeyWindow {
    Display* d = XOpenDisplay(nullptr);
    Window w = 0;
    KeyWindow() {
        w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
        XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(d, w);
        XEvent ev;
        do XNextEvent(d, &ev);
        while (ev.type != MapNotify);
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
    }
    ~KeyWindow() { XCloseDisplay(d); }
    // The next key press of `sym`, with the modifier state it came with.
    std::optional<unsigned> pressed(KeySym sym) {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                if (ev.type == KeyPress &&
                    XkbKeycodeToKeysym(d, static_cast<KeyCode>(ev.xkey.keycode), 0, 0) == sym)
                    return ev.xkey.state;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
};

json key(const std::string& action, const std::string& code, bool ctrl = false) {
    return {{"type", "key"}, {"action", action}, {"code", code}, {"key", ""},
            {"meta", false}, {"ctrl", ctrl},     {"alt", false}, {"shift", false}};
}

TEST(ClipboardRun, FollowsBothWaysAndPastesUnderTheViewersCtrl) {
    testing::OwnXvfb x("1280x720x24");
    ASSERT_TRUE(x.ok());
    setenv("DISPLAY", x.display().c_str(), 1);
    RunningAgent a({{"DISPLAY", x.display()}});
    auto v = a.join(json::array({"view", "control", "clipboard", "unattended"}));
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->wait_channel_open("control", 30s)) << a.agent->out();

    const std::string copied = "copied on the PC: \"quoted\" \\ and\na new line";
    {
        testing::X11ClipOwner owner("UTF8_STRING", copied);
        ASSERT_TRUE(owner.owns());
        EXPECT_TRUE(v->wait([&](const ViewerRecord& r) { return has_text(r, copied); }, 15s))
            << a.agent->out();
    }
    std::vector<uint8_t> rgba(40 * 30 * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7 + i / 160);
    auto png = encode_png(40, 30, rgba);
    ASSERT_TRUE(png);
    {
        testing::X11ClipOwner owner("image/png", std::string(png->begin(), png->end()));
        ASSERT_TRUE(v->wait([](const ViewerRecord& r) { return first_blob(r).has_value(); }, 15s))
            << a.agent->out();
    }
    auto blob = *first_blob(v->record());
    png_image back{};
    back.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&back, blob.data(), blob.size()));
    back.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(back));
    ASSERT_TRUE(png_image_finish_read(&back, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(pixels, rgba);
    EXPECT_TRUE(a.agent->wait_line_containing("clipboard image 40x30", 5s));

    // The viewer's text is put on the clipboard and not sent back to it.
    ASSERT_TRUE(v->send_json("control", {{"t", "clipboard"}, {"text", "from the viewer"}}));
    EXPECT_TRUE(clipboard_holds("from the viewer")) << a.agent->out();
    std::this_thread::sleep_for(1500ms);  // more than one round of the watcher
    {
        testing::X11ClipOwner owner("UTF8_STRING", "copied again");
        EXPECT_TRUE(
            v->wait([&](const ViewerRecord& r) { return has_text(r, "copied again"); }, 15s));
    }
    EXPECT_FALSE(has_text(v->record(), "from the viewer"));

    // Keys reach the focused window; the paste's V comes with the Ctrl the viewer holds.
    KeyWindow win;
    ASSERT_TRUE(v->wait_channel_open("input", 30s));
    ASSERT_TRUE(v->send_json("input", key("down", "KeyA")));
    ASSERT_TRUE(v->send_json("input", key("up", "KeyA")));
    auto a_state = win.pressed(XK_a);
    ASSERT_TRUE(a_state) << a.agent->out();
    EXPECT_EQ(*a_state & ControlMask, 0u);
    ASSERT_TRUE(v->send_json("input", key("down", "ControlLeft", true)));
    json paste = {{"type", "paste"}, {"text", "pasted words"}, {"action", "down"}, {"code", "KeyV"},
                  {"key", ""},       {"meta", false},          {"ctrl", true},     {"alt", false},
                  {"shift", false}};
    ASSERT_TRUE(v->send_json("input", paste));
    auto v_state = win.pressed(XK_v);
    ASSERT_TRUE(v_state) << a.agent->out();
    EXPECT_NE(*v_state & ControlMask, 0u);
    EXPECT_TRUE(clipboard_holds("pasted words"));
    ASSERT_TRUE(v->send_json("input", key("up", "ControlLeft")));
    v->leave();
    platform::set_clipboard(nullptr);
}

}  // namespace
}  // namespace zr::test
