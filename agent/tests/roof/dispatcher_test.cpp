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
