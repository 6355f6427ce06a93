// Session set-up time: from the viewer's connect (the service's "incoming" to the agent) to the
// first picture the test viewer decodes, over loopback on the RTP path, for ten sessions in a
// row against one running zr-agent, with the steps in between.
// ZR_BENCH_AGENT_LOG=<file> keeps the agent's output there (with SPDLOG_LEVEL=debug, the detail).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/service.hpp"
#include "support/harness.hpp"
#include "support/own_xvfb.hpp"
#include "util/runtime.hpp"
#include "viewer/viewer.hpp"
#include "webrtc/peer_connection.hpp"

using namespace zr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int SESSIONS = 10;
constexpr auto SESSION_LIMIT = 15s;
// Each step is stamped when the poll first sees it.
constexpr auto POLL = 1ms;

// Steps in the order they happen; the agent's come from its log lines.
struct Step {
    const char* name;
    const char* agent_line;  // nullptr: seen on the viewer's side
};
const Step STEPS[] = {
    {"agent starts session", ": starting,"},
    {"offer at viewer", nullptr},
    {"answer sent", nullptr},
    {"ICE connected (agent)", "ice connection state -> connected"},
    {"DTLS up (agent)", "peer connection state -> connected"},
    {"capture reports size", "capturing display"},
    {"first keyframe out", "keyframe [join]"},
    {"first RTP keyframe in", nullptr},
    {"first picture decoded", nullptr},
};
constexpr size_t N_STEPS = std::size(STEPS);

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Spread {
    double median, min, max;
};
Spread spread_of(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// One session: milliseconds from the connect to each step (nullopt: not seen).
std::vector<std::optional<double>> one_session(test::Process& agent, testing::TestService& svc,
                                               const std::string& device) {
    std::vector<std::optional<double>> at(N_STEPS);
    auto first_picture = std::make_shared<std::atomic<int64_t>>(-1);
    testing::ViewerOptions options;
    const auto t0 = Clock::now();
    options.on_picture = [first_picture, t0](const testing::Picture&, std::string_view) {
        int64_t none = -1;
        first_picture->compare_exchange_strong(
            none, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    };
    const size_t from = agent.out_lines().size();
    json connect = {{"deviceId", device},
                    {"mode", "full"},
                    {"capabilities", json::array({"view", "control", "unattended"})}};
    auto v = testing::TestViewer::join(svc.viewer_url(), connect, options);
    if (!v) {
        std::fprintf(stderr, "join failed: %s\n", v.error().report().c_str());
        return at;
    }
    size_t scanned = from;
    while (Clock::now() - t0 < SESSION_LIMIT && !at[N_STEPS - 1]) {
        const double now = ms(Clock::now() - t0);
        auto lines = agent.out_lines();
        for (; scanned < lines.size(); ++scanned)
            for (size_t i = 0; i < N_STEPS; ++i)
                if (STEPS[i].agent_line && !at[i] &&
                    lines[scanned].find(STEPS[i].agent_line) != std::string::npos)
                    at[i] = now;
        auto r = (*v)->record();
        if (!at[1] && !r.offers.empty()) at[1] = now;
        if (!at[2] && !r.answers.empty()) at[2] = now;
        if (!at[7] && r.rtp_keyframes > 0) at[7] = now;
        if (int64_t us = first_picture->load(); us >= 0) at[N_STEPS - 1] = double(us) / 1000.0;
        std::this_thread::sleep_for(POLL);
    }
    (*v)->leave();
    // The agent ends the session before the next one starts.
    agent.wait_line_containing("session ended", 10s, test::Stream::out, scanned);
    return at;
}

int run_bench() {
    // The media stack's plugin registry is built once per machine, not per session: keep it in
    // the bench's own folder, shared with the agent, and build it before the first session.
    test::TestHome stack;
    setenv("GST_REGISTRY", (stack.root() / "gst-registry.bin").c_str(), 1);
    // The viewer stands in for a browser that is already running: its own first start (plugins
    // loaded, DTLS certificate made) is not the agent's and stays out of the first session.
    webrtc::prepare_peer_connections();
    testing::OwnXvfb xvfb("1920x1080x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "session_setup: Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    Runtime rt(4, 2);
    auto svc = testing::TestService::start();
    if (!svc) {
        std::fprintf(stderr, "session_setup: stand-in service: %s\n", svc.error().report().c_str());
        return 1;
    }
    (*svc)->add_account("ana@example.com", "s3cret pass");
    test::TestHome home;
    auto enroll = test::spawn_agent(home,
                                    {"enroll", "--server", (*svc)->http_url(), "--email",
                                     "ana@example.com", "--name", "box", "--password-stdin"},
                                    {}, "s3cret pass\n");
    if (enroll->wait_finished(60s) != 0) {
        std::fprintf(stderr, "session_setup: enroll failed: %s\n", enroll->err().c_str());
        return 1;
    }
    auto agent = test::spawn_agent(home, {"run"}, {{"DISPLAY", xvfb.display()}});
    if (!(*svc)->wait_message_type("register", 20s)) {
        std::fprintf(stderr, "session_setup: the agent did not register\n%s\n",
                     agent->out().c_str());
        return 1;
    }
    const std::string device = (*svc)->devices().back().first;
    // A person connects seconds after the agent starts, not within the same 100 ms: let the
    // agent finish preparing its media stack first, as it would have by then.
    size_t scanned = 0;
    if (!agent->wait_line_containing("media stack ready", 30s, test::Stream::out, scanned))
        std::fprintf(stderr, "session_setup: the agent did not report its media stack ready\n");

    std::vector<std::vector<double>> per_step(N_STEPS);
    std::vector<double> totals;
    int incomplete = 0;
    std::printf("session_setup: %d sessions, RTP path, loopback, 1920x1080 screen\n", SESSIONS);
    for (int s = 0; s < SESSIONS; ++s) {
        auto at = one_session(*agent, **svc, device);
        std::printf("  session %2d:", s + 1);
        for (size_t i = 0; i < N_STEPS; ++i) {
            if (at[i]) per_step[i].push_back(*at[i]);
            std::printf(at[i] ? " %6.0f" : "      -", at[i].value_or(0));
        }
        std::printf(" ms\n");
        if (at[N_STEPS - 1])
            totals.push_back(*at[N_STEPS - 1]);
        else
            ++incomplete;
    }
    std::printf("  steps, ms from the connect (median, min-max over sessions):\n");
    for (size_t i = 0; i < N_STEPS; ++i) {
        auto sp = spread_of(per_step[i]);
        std::printf("    %-24s %7.1f  %7.1f-%-7.1f (%zu seen)\n", STEPS[i].name, sp.median, sp.min,
                    sp.max, per_step[i].size());
    }
    auto t = spread_of(totals);
    std::printf(
        "  connect -> first picture: median %.1f ms, min %.1f, max %.1f, %d of %d "
        "without a picture; goal: median <= 500 ms, none over 1000 ms\n",
        t.median, t.min, t.max, incomplete, SESSIONS);
    // The agent's own lines, to see where a slow step went.
    if (const char* log = std::getenv("ZR_BENCH_AGENT_LOG"))
        if (FILE* f = std::fopen(log, "w")) {
            std::fputs(agent->out().c_str(), f);
            std::fclose(f);
        }
    agent.reset();
    rt.shutdown();
    return 0;
}

}  // namespace

int main() {
    int rc = run_bench();
    std::fflush(stdout);
    std::_Exit(rc);
}
