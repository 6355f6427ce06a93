#include "services/agent_slot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace vemto {
namespace {

using K = AgentLine::Kind;

TEST(AgentLines, ASignalIsAWholeLine) {
    const std::string id128(128, 'a');
    struct {
        std::string line;
        K kind;
        std::string session;
    } cases[] = {
        {"ZR_ENROLL_REQUIRED", K::EnrollRequired, ""},
        {"ZR_UPDATE_NOW", K::UpdateNow, ""},
        {"ZR_APPROVAL_REQUEST s-1", K::ApprovalRequest, "s-1"},
        {"ZR_APPROVAL_REQUEST " + id128, K::ApprovalRequest, id128},
        {"ZR_APPROVAL_REQUEST {\"x\":1}~!", K::ApprovalRequest, "{\"x\":1}~!"},
        // Log lines that mention a signal are not signals.
        {"2026-01-01 INFO ZR_ENROLL_REQUIRED", K::Other, ""},
        {"ZR_ENROLL_REQUIRED now", K::Other, ""},
        {"ZR_UPDATE_NOW ZR_ENROLL_REQUIRED", K::Other, ""},
        {" ZR_UPDATE_NOW", K::Other, ""},
        {"zr_update_now", K::Other, ""},
        {"log: ZR_APPROVAL_REQUEST s-1", K::Other, ""},
        // Session ids: 1-128 printable bytes without a blank.
        {"ZR_APPROVAL_REQUEST ", K::Other, ""},
        {"ZR_APPROVAL_REQUEST", K::Other, ""},
        {"ZR_APPROVAL_REQUEST " + id128 + "a", K::Other, ""},
        {"ZR_APPROVAL_REQUEST a b", K::Other, ""},
        {"ZR_APPROVAL_REQUEST  a", K::Other, ""},
        {"ZR_APPROVAL_REQUEST a\t", K::Other, ""},
        {"ZR_APPROVAL_REQUEST a\x7f", K::Other, ""},
        {"ZR_APPROVAL_REQUEST caf\xc3\xa9", K::Other, ""},
    };
    for (const auto& c : cases) {
        auto got = parse_agent_line(c.line);
        EXPECT_EQ(got.kind, c.kind) << c.line;
        EXPECT_EQ(got.session, c.session) << c.line;
    }
}

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    void write(std::string_view s) const {
        EXPECT_EQ(::write(w, s.data(), s.size()), (ssize_t)s.size());
    }
    std::string read_all() const {
        std::string out;
        char buf[512];
        for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.append(buf, n);
        return out;
    }
};

// Reading goes on past bad lines and while an update check runs; a request during a check runs
// after it; approvals reach the hook with the agent's input; the end is reported once.
TEST(AgentWatcher, SkipsBadLinesAndKeepsReadingDuringAnUpdateCheck) {
    Pipe out;
    auto input = std::make_shared<AgentInput>(-1);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> approvals;
    int ended = 0, checks = 0;
    bool release_check = false;
    WatcherHooks hooks;
    hooks.enroll_required = std::make_shared<std::atomic<bool>>(false);
    hooks.input = input;
    hooks.update_check = [&] {
        std::unique_lock lock(m);
        ++checks;
        // Held until the watcher has read the approval that follows the update line.
        cv.wait(lock, [&] { return release_check; });
        return std::string("no update");
    };
    hooks.signals.approval = [&](std::shared_ptr<AgentInput> in, const std::string& s) {
        EXPECT_EQ(in, input);
        std::lock_guard lock(m);
        approvals.push_back(s);
        if (s == "after-update") release_check = true;
        cv.notify_all();
    };
    hooks.signals.ended = [&](std::shared_ptr<AgentInput> in) {
        EXPECT_EQ(in, input);
        std::lock_guard lock(m);
        ++ended;
    };
    std::thread watcher([&] { agent_output_watcher(hooks, out.r); });
    out.write("log \xff\xfe not utf-8\n");
    out.write("ZR_APPROVAL_REQUEST first\r\n");
    // The second and third come while the first runs: one more check follows it.
    out.write("ZR_UPDATE_NOW\nZR_UPDATE_NOW\nZR_UPDATE_NOW\n");
    out.write("ZR_APPROVAL_REQUEST after-update\n");
    out.write("x ZR_APPROVAL_REQUEST forged\n");
    out.write("ZR_ENROLL_REQUIRED");  // the last piece counts without a line feed
    ::close(out.w);
    watcher.join();
    EXPECT_TRUE(hooks.enroll_required->load());
    EXPECT_EQ(approvals, (std::vector<std::string>{"first", "after-update"}));
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(ended, 1);
}

TEST(AgentInput, AnswersAreWholeLinesAndStopOnceClosed) {
    Pipe in;
    AgentInput input(in.w);
    EXPECT_TRUE(input.answer("s-1", true));
    EXPECT_TRUE(input.answer("s-2", false));
    EXPECT_FALSE(input.answer("two words", true));
    EXPECT_FALSE(input.answer("", true));
    input.close();
    EXPECT_FALSE(input.answer("s-3", true));
    EXPECT_EQ(in.read_all(), "ZR_APPROVE s-1\nZR_DENY s-2\n");
}

}  // namespace
}  // namespace vemto
