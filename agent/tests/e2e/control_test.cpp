// The viewer drives the PC: pointer and buttons land on the X screen, and the control words
// reach the recording stand-ins of the system programs, each only with its grant.
#include <thread>

#include "e2e/x11_active_window.hpp"
#include "support/enrolled.hpp"
#include "support/own_xvfb.hpp"
// After the test headers: Xlib defines names (None, Bool) that they use.
#include <X11/Xlib.h>

namespace zr::test {
namespace {

using testing::ViewerRecord;

struct Pointer {
    int x = 0, y = 0;
    unsigned mask = 0;
};

std::optional<Pointer> query_pointer(Display* d) {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return std::nullopt;
    return Pointer{rx, ry, mask};
}

// Waits until `ok` holds for the pointer; the X server has no event for a synthetic move.
bool wait_pointer(Display* d, const std::function<bool(const Pointer&)>& ok) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (auto p = query_pointer(d); p && ok(*p)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

size_t lines_containing(const Process& p, const std::string& needle) {
    size_t n = 0;
    for (auto& l : p.out_lines()) n += l.find(needle) != std::string::npos;
    return n;
}

bool called(const TestHome& home, const std::vector<std::string>& argv) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        for (auto& c : home.stand_in_calls())
            if (c == argv) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ControlRun, PointerMovesAndClicksLandWhereTheViewerAsked) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr) << "no X display";
    int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
    RunningAgent a;
    auto v = a.join(json::array({"view", "control", "unattended"}));
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->wait_channel_open("input", 30s)) << a.agent->out();
    ASSERT_TRUE(
        v->send_json("input", {{"type", "mouse"}, {"action", "move"}, {"x", 0.25}, {"y", 0.75}}));
    int want_x = static_cast<int>(std::lround((w - 1) * 0.25)),
        want_y = static_cast<int>(std::lround((h - 1) * 0.75));
    EXPECT_TRUE(wait_pointer(d,
                             [&](const Pointer& p) {
                                 return std::abs(p.x - want_x) <= 1 && std::abs(p.y - want_y) <= 1;
                             }))
        << query_pointer(d)->x << "," << query_pointer(d)->y << " want " << want_x << "," << want_y;
    ASSERT_TRUE(v->send_text("input", R"(["mouse","down",0,0.5,0.5])"));
    EXPECT_TRUE(wait_pointer(d, [](const Pointer& p) { return (p.mask & Button1Mask) != 0; }));
    ASSERT_TRUE(v->send_text("input", R"(["mouse","up",0,0.5,0.5])"));
    EXPECT_TRUE(wait_pointer(d, [](const Pointer& p) { return (p.mask & Button1Mask) == 0; }));
    // A button still held when the viewer leaves is released by the session's end.
    ASSERT_TRUE(v->send_text("input", R"(["mouse","down",2,0.5,0.5])"));
    EXPECT_TRUE(wait_pointer(d, [](const Pointer& p) { return (p.mask & Button3Mask) != 0; }));
    v->leave();
    EXPECT_TRUE(wait_pointer(d, [](const Pointer& p) { return (p.mask & Button3Mask) == 0; }))
        << a.agent->out();
    XCloseDisplay(d);
}

// Two monitors side by side on one screen: a session on the right one lands its pointer there.
TEST(ControlRun, PointerLandsOnTheSessionsMonitorOfTwo) {
    testing::OwnXvfb x("1920x1080x24");
    ASSERT_TRUE(x.ok());
    for (const char* m : {"left 960/254x1080/286+0+0", "right 960/254x1080/286+960+0"})
        ASSERT_EQ(
            std::system(("DISPLAY=" + x.display() + " xrandr --setmonitor " + m + " none").c_str()),
            0);
    Display* d = XOpenDisplay(x.display().c_str());
    ASSERT_NE(d, nullptr);
    RunningAgent a({{"DISPLAY", x.display()}});
    // The display list of the hello says which index the right monitor has.
    auto first = a.join(json::array({"view", "unattended"}));
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait([](const ViewerRecord& r) { return !hello_of(r).is_null(); }, 30s))
        << a.agent->out();
    auto monitors = hello_of(first->record())["monitors"];
    std::optional<size_t> right;
    for (size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i]["name"] == "right") right = i;
    ASSERT_TRUE(right) << monitors.dump();
    first->leave();

    json connect = {{"deviceId", a.device},
                    {"mode", "full"},
                    {"capabilities", json::array({"view", "control", "unattended"})},
                    {"monitor", *right}};
    auto v = testing::TestViewer::join(a.svc->viewer_url(), connect);
    ASSERT_TRUE(v) << v.error().report();
    ASSERT_TRUE((*v)->wait_channel_open("input", 30s)) << a.agent->out();
    ASSERT_TRUE((*v)->send_text("input", R"(["mouse","move",0,0.25,0.75])"));
    const int want_x = 960 + 240, want_y = 809;
    EXPECT_TRUE(wait_pointer(d,
                             [&](const Pointer& p) {
                                 return std::abs(p.x - want_x) <= 1 && std::abs(p.y - want_y) <= 1;
                             }))
        << query_pointer(d)->x << "," << query_pointer(d)->y << " want " << want_x << "," << want_y
        << "\n"
        << a.agent->out();
    ASSERT_TRUE((*v)->send_text("input", R"(["mouse","down",0,1,0])"));
    EXPECT_TRUE(wait_pointer(
        d, [](const Pointer& p) { return p.x == 1919 && p.y == 0 && (p.mask & Button1Mask); }));
    ASSERT_TRUE((*v)->send_text("input", R"(["mouse","up",0,1,0])"));
    EXPECT_TRUE(wait_pointer(d, [](const Pointer& p) { return (p.mask & Button1Mask) == 0; }));
    (*v)->leave();
    XCloseDisplay(d);
}

// The viewer's "active-monitor-subscribe": only the exact word turns following on (a malformed
// one is logged, an oversized or binary one dropped silently), and then the monitor of the
// foreground window is reported.
TEST(ControlRun, TheActiveMonitorIsReportedOnlyOnceSubscribed) {
    testing::OwnXvfb x("1920x1080x24");
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(std::system(("DISPLAY=" + x.display() +
                           " xrandr --setmonitor right 960/254x1080/286+960+0 none")
                              .c_str()),
              0);
    RunningAgent a({{"DISPLAY", x.display()}});
    auto window = ActiveWindow::owned_by(::getpid(), x.display().c_str(), true, 1200, 300);
    ASSERT_TRUE(window);
    auto v = a.join(json::array({"view", "unattended"}));
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->wait([](const ViewerRecord& r) { return !hello_of(r).is_null(); }, 30s))
        << a.agent->out();
    auto monitors = hello_of(v->record())["monitors"];
    auto reports = [&] { return control_messages(v->record(), "active-monitor").size(); };
    const std::string malformed = "ignored malformed active monitor subscription";

    ASSERT_TRUE(v->send_json("control", {{"t", "active-monitor-subscribe"}, {"on", 1}}));
    ASSERT_TRUE(a.agent->wait_line_containing(malformed, 10s));
    std::string valid = R"({"t":"active-monitor-subscribe","on":true})";
    ASSERT_TRUE(v->send_text("control", valid + std::string(100, ' ')));  // 142 bytes
    ASSERT_TRUE(v->send_binary(
        "control", std::span(reinterpret_cast<const uint8_t*>(valid.data()), valid.size())));
    std::this_thread::sleep_for(1500ms);  // several samples of the follower, had it been on
    EXPECT_EQ(reports(), 0u);
    EXPECT_EQ(lines_containing(*a.agent, malformed), 1u) << a.agent->out();

    ASSERT_TRUE(v->send_text("control", valid));
    ASSERT_TRUE(v->wait(
        [](const ViewerRecord& r) { return !control_messages(r, "active-monitor").empty(); }, 10s))
        << a.agent->out();
    auto first = control_messages(v->record(), "active-monitor")[0];
    ASSERT_TRUE(first["monitor"].is_number_unsigned()) << first.dump();
    size_t index = first["monitor"];
    ASSERT_LT(index, monitors.size());
    EXPECT_EQ(first["displayId"], monitors[index]["id"]) << first.dump() << monitors.dump();
}

TEST(ControlRun, PowerAndPrintersOnlyWithTheirGrants) {
    RunningAgent a;
    a.home.stand_in_answer("lpstat", "Office\n");
    auto without = a.join(json::array({"view", "unattended"}));
    ASSERT_TRUE(without);
    ASSERT_TRUE(without->wait_channel_open("control", 30s)) << a.agent->out();
    ASSERT_TRUE(without->send_json("control", {{"t", "power"}, {"action", "restart"}}));
    ASSERT_TRUE(without->send_json("control", {{"t", "printers"}}));

    // Printing comes with the files grant in the list form.
    auto with = a.join(json::array({"view", "power", "files", "unattended"}));
    ASSERT_TRUE(with);
    ASSERT_TRUE(with->wait_channel_open("control", 30s)) << a.agent->out();
    ASSERT_TRUE(with->send_json("control", {{"t", "power"}, {"action", "lock"}}));
    ASSERT_TRUE(with->send_json("control", {{"t", "printers"}}));
    EXPECT_TRUE(called(a.home, {"loginctl", "lock-session"})) << a.agent->out();
    ASSERT_TRUE(with->wait(
        [](const ViewerRecord& r) { return !control_messages(r, "printers").empty(); }, 10s));
    auto printers = control_messages(with->record(), "printers")[0];
    EXPECT_EQ(printers["printers"][0]["name"], "Office");
    // The ungranted session's words went nowhere.
    for (auto& c : a.home.stand_in_calls())
        EXPECT_NE(c, (std::vector<std::string>{"systemctl", "reboot"}));
    EXPECT_TRUE(control_messages(without->record(), "printers").empty());
}

}  // namespace
}  // namespace zr::test
