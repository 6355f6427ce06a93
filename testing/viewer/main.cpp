// zr-test-viewer: the test viewer as a program, for the demo and for poking at a running agent.
//   zr-test-viewer --url ws://HOST:PORT/viewer --device ID [--mode MODE] [--capabilities JSON]
//                  [--ice-servers JSON] [--no-video] [--seconds N]
// Joins a session through the stand-in service's viewer relay and prints one line per event
// (session, channel, open, message, video progress, service message) until N seconds have passed
// (default: until SIGINT or SIGTERM, or the relay closes); then it leaves.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "viewer/viewer.hpp"

namespace {

std::atomic<bool> g_stop{false};

int usage(const char* why) {
    std::fprintf(stderr,
                 "zr-test-viewer: %s\nuse: zr-test-viewer --url WS_URL --device ID [--mode MODE] "
                 "[--capabilities JSON] [--ice-servers JSON] [--no-video] [--seconds N]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string url, device, mode = "screen";
    zr::json caps = zr::json::object(), ice = zr::json::array();
    zr::testing::ViewerOptions opts;
    int seconds = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--no-video") {
            opts.accept_video = false;
            continue;
        }
        const char* v = value();
        if (!v) return usage(("missing value for " + a).c_str());
        if (a == "--url")
            url = v;
        else if (a == "--device")
            device = v;
        else if (a == "--mode")
            mode = v;
        else if (a == "--capabilities" || a == "--ice-servers") {
            auto j = zr::parse_json(v);
            if (!j) return usage(("bad JSON for " + a).c_str());
            (a == "--capabilities" ? caps : ice) = *j;
        } else if (a == "--seconds") {
            auto [p, ec] = std::from_chars(v, v + std::strlen(v), seconds);
            if (ec != std::errc() || *p) return usage("bad --seconds");
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (url.empty() || device.empty()) return usage("--url and --device are required");
    signal(SIGINT, [](int) { g_stop = true; });
    signal(SIGTERM, [](int) { g_stop = true; });

    zr::json connect = {
        {"deviceId", device}, {"mode", mode}, {"capabilities", caps}, {"iceServers", ice}};
    auto viewer = zr::testing::TestViewer::join(url, connect, opts);
    if (!viewer) {
        std::fprintf(stderr, "%s", viewer.error().report().c_str());
        return 1;
    }
    std::printf("session %s\n", (*viewer)->session().c_str());
    std::fflush(stdout);

    size_t channels = 0, opened = 0, messages = 0, service = 0;
    uint64_t decoded = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_stop && (seconds < 0 || std::chrono::steady_clock::now() < deadline)) {
        (*viewer)->wait(
            [&](const zr::testing::ViewerRecord& r) {
                return r.channels.size() != channels || r.open_channels.size() != opened ||
                       r.messages.size() != messages || r.service_messages.size() != service ||
                       r.decoded / 30 != decoded / 30 || r.service_closed;
            },
            std::chrono::milliseconds(200));
        auto r = (*viewer)->record();
        for (; channels < r.channels.size(); ++channels)
            std::printf("channel %s\n", r.channels[channels].c_str());
        if (r.open_channels.size() != opened) {
            opened = r.open_channels.size();
            for (auto& l : r.open_channels) std::printf("open %s\n", l.c_str());
        }
        for (; messages < r.messages.size(); ++messages) {
            auto& m = r.messages[messages];
            if (m.is_text)
                std::printf("message %s %s\n", m.label.c_str(), m.text().c_str());
            else
                std::printf("message %s (%zu bytes)\n", m.label.c_str(), m.data.size());
        }
        for (; service < r.service_messages.size(); ++service)
            std::printf("service %s\n", zr::to_compact(r.service_messages[service]).c_str());
        if (r.decoded / 30 != decoded / 30)
            std::printf("video %llu pictures %dx%d\n", (unsigned long long)r.decoded, r.width,
                        r.height);
        decoded = r.decoded;
        std::fflush(stdout);
        if (r.service_closed) break;
    }
    (*viewer)->leave();
    return 0;
}
