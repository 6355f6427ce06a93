// The agent's X users run on threads of their own and open and close connections at any time:
// the screen's monitors, idle time, the capture and input all at once must not corrupt the X
// libraries' shared state (seen as crashes in connection close under load).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/capture.hpp"
#include "platform/desktop_activity.hpp"
#include "platform/displays.hpp"
#include "platform/input_injection.hpp"
#include "support/own_xvfb.hpp"

namespace zr::platform {
namespace {

using namespace std::chrono_literals;

TEST(X11Connections, ThreadsOpeningAndClosingAtOnceLeaveTheProcessWhole) {
    testing::OwnXvfb xvfb("320x240x24");
    ASSERT_TRUE(xvfb.ok());
    setenv("DISPLAY", xvfb.display().c_str(), 1);

    constexpr int ROUNDS = 150;
    std::atomic<int> answered{0};
    const std::vector<std::function<void()>> users = {
        [&] {
            auto displays = make_x11_display_platform();
            if (!displays->monitor_handles().empty()) ++answered;
        },
        [&] {
            if (input_idle_millis()) ++answered;
        },
        [&] {
            auto targets = system_screen_capture()->display_targets();
            if (targets && !targets->empty()) ++answered;
        },
        [&] {
            // A fresh sink each round: its connection opens, asks for the input extension, closes.
            set_input_sink(nullptr);
            if (input_sink()->virtual_desktop()) ++answered;
        },
        [&] {
            auto capture = system_screen_capture();
            auto targets = capture->display_targets();
            if (!targets || targets->empty()) return;
            auto cap = capture->build(
                {.target = targets->front(), .frame_rate = 60, .resolution_setting = 6});
            if (!cap || !(*cap)->start()) return;
            auto frame = (*cap)->next_frame(std::chrono::steady_clock::now() + 1s);
            if (frame && frame->kind == FrameWait::frame) ++answered;
            (*cap)->stop();
        },
    };
    std::vector<std::thread> threads;
    for (const auto& use : users)
        for (int copy = 0; copy < 2; ++copy)
            threads.emplace_back([&use] {
                for (int i = 0; i < ROUNDS; ++i) use();
            });
    for (auto& t : threads) t.join();
    set_input_sink(nullptr);
    // Every call reached the screen: none failed quietly on a broken connection.
    EXPECT_EQ(answered.load(), ROUNDS * int(threads.size()));
}

}  // namespace
}  // namespace zr::platform
