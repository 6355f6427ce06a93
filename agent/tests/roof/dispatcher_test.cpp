#include "roof/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "fleet/fleet_dispatcher.hpp"
#include "session/session_dispatch.hpp"
#include "support/async_test_util.hpp"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::run_coro;

struct Dispatcher : ::testing::Test {
    Runtime rt{2, 4};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<json> sent;
    DispatchContext ctx;

    void SetUp() override {
        ctx.writer = make_callback_writer([this](const std::string& text) -> Result<> {
            std::lock_guard lk(mu);
            sent.push_back(json::parse(text));
            cv.notify_all();
            return {};
        });
        ctx.approval_required = std::make_shared<std::atomic<bool>>(false);
        ctx.pending = std::make_shared<PendingApprovals>();
    }
    void dispatch(const char* text) {
        run_coro(rt, dispatch_server_message(parse_server_message(json::parse(text)), ctx));
    }
    std::vector<json> wait_sent(size_t n) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, 5s, [&] { return sent.size() >= n; });
        return sent;
    }
};

TEST_F(Dispatcher, ApprovalSwitchFollowsRegisteredAndPrefs) {
    struct Step {
        const char* msg;
        bool forced;
        bool before;
        bool after;
    } steps[] = {
        {R"({"t":"registered","deviceId":"d"})", false, true, true},  // no requireApproval: kept
        {R"({"t":"registered","requireApproval":false})", false, true, false},
        {R"({"t":"prefs","requireApproval":true})", false, false, true},
        {R"({"t":"prefs"})", false, true, true},
        {R"({"t":"prefs","requireApproval":false})", true, true, true},  // forced stays on
        {R"({"t":"prefs","requireApproval":false})", false, true, false},
    };
    for (const auto& s : steps) {
        ctx.approval_forced = s.forced;
        ctx.approval_required->store(s.before);
        dispatch(s.msg);
        EXPECT_EQ(ctx.approval_required->load(), s.after) << s.msg;
    }
    // Ignored messages change nothing and send nothing.
    dispatch(R"({"t":"mayday-approval-request"})");
    dispatch(R"({"t":"whatever"})");
    dispatch(R"([1])");
    EXPECT_TRUE(sent.empty());
}

TEST_F(Dispatcher, RpcAnswersWithTheRequestIdInFinishingOrder) {
    std::atomic<bool> release{false};
    register_fleet_query("search", [&](const json&) {
        while (!release) std::this_thread::sleep_for(5ms);
        return json{{"hits", 1}};
    });
    register_fleet_query("read", [](const json&) -> json { throw std::runtime_error("boom"); });
    register_fleet_query("peek", [](const json&) { return json{{"error", nullptr}}; });
    dispatch(R"({"t":"rpc","id":"slow","op":"search"})");
    dispatch(R"({"t":"rpc","id":"crash","op":"read"})");
    dispatch(R"({"t":"rpc","op":"peek"})");
    auto first = wait_sent(2);
    release = true;
    auto all = wait_sent(3);
    ASSERT_EQ(all.size(), 3u);
    std::map<std::string, json> by_id;
    for (auto& m : all) by_id[m["id"]] = m;
    EXPECT_EQ(all.back()["id"], "slow");
    EXPECT_EQ(by_id["slow"],
              (json{{"t", "rpc-result"}, {"id", "slow"}, {"ok", true}, {"data", {{"hits", 1}}}}));
    EXPECT_EQ(by_id["crash"]["ok"], false);
    EXPECT_EQ(by_id["crash"]["data"].size(), 1u);
    EXPECT_EQ(by_id["crash"]["data"]["error"].get<std::string>().rfind("op panicked: ", 0), 0u);
    EXPECT_EQ(by_id[""]["ok"], false);  // an "error" key, even null, is a failure
    EXPECT_EQ(to_compact(rpc_result("x", json::object())),
              R"({"data":{},"id":"x","ok":true,"t":"rpc-result"})");
}

// Commands that take long run on a bounded pool of their own: however many are queued, quick
// operations are answered at once, and no more of them run together than that pool allows.
TEST_F(Dispatcher, QueuedCommandsNeverHoldQuickOperations) {
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false;
    int running = 0, most = 0;
    register_fleet_side_effect("exec", [&](const json&, const std::filesystem::path&) {
        std::unique_lock lk(gate_mu);
        most = std::max(most, ++running);
        gate_cv.notify_all();
        gate_cv.wait(lk, [&] { return open; });
        --running;
        return json{{"code", 0}};
    });
    register_fleet_query("stats", [](const json&) { return json{{"os", "x"}}; });
    auto release = [&] {
        std::lock_guard lk(gate_mu);
        open = true;
        gate_cv.notify_all();
    };
    // A failed check still lets the commands end, so the runtime can be shut down.
    std::shared_ptr<void> release_at_exit(nullptr, [&](void*) { release(); });
    // Many more than either pool runs at once (this runtime's blocking pool has 4 threads).
    constexpr int COMMANDS = 40;
    for (int i = 0; i < COMMANDS; ++i)
        dispatch(("{\"t\":\"rpc\",\"id\":\"c" + std::to_string(i) + "\",\"op\":\"exec\"}").c_str());
    {
        std::unique_lock lk(gate_mu);
        ASSERT_TRUE(gate_cv.wait_for(lk, 10s, [&] { return running >= 4; }));
    }
    dispatch(R"({"t":"rpc","id":"quick","op":"stats"})");
    auto first = wait_sent(1);
    ASSERT_EQ(first.size(), 1u) << "a quick operation waited behind the commands";
    EXPECT_EQ(first[0]["id"], "quick");
    {
        std::lock_guard lk(gate_mu);
        EXPECT_LE(most, 16);
    }
    release();
    EXPECT_EQ(wait_sent(COMMANDS + 1).size(), static_cast<size_t>(COMMANDS + 1));
}

// The handler the agent installs refuses a session its capabilities do not grant with a bye.
TEST_F(Dispatcher, InstalledHandlerRefusesAnUngrantedSessionWithABye) {
    install_session_handler();
    ctx.sessions = make_session_handler();
    ASSERT_TRUE(std::dynamic_pointer_cast<LiveSessionHandler>(ctx.sessions));
    dispatch(R"({"t":"incoming","session":"s-1","mode":"full","capabilities":["files"]})");
    auto msgs = wait_sent(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], (json{{"t", "bye"}, {"session", "s-1"}}));
}

}  // namespace
}  // namespace zr
