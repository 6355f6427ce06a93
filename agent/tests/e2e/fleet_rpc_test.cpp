// Fleet operations as the service asks for them: "rpc" answered by "rpc-result", "power" and
// "update" carried out once per key.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/enrolled.hpp"

namespace zr::test {
namespace {

using namespace std::chrono_literals;

json rpc(testing::TestService& svc, const std::string& device, const std::string& id,
         const std::string& op, const json& args,
         const std::optional<std::string>& ns = std::nullopt) {
    size_t from = svc.agent_message_count();
    json msg{{"t", "rpc"}, {"id", id}, {"op", op}, {"args", args}};
    if (ns) msg["idempotencyNamespace"] = *ns;
    EXPECT_TRUE(svc.send_to_agent(device, msg));
    auto at = svc.wait_agent_message(
        [&](const testing::AgentMessage& m) {
            return m.msg.is_object() && m.msg.value("t", "") == "rpc-result" &&
                   m.msg.value("id", "") == id;
        },
        60s, from);
    if (!at) return json();
    auto m = svc.agent_messages()[*at];
    EXPECT_EQ(m.raw, to_compact(m.msg));
    return m.msg;
}

TEST(FleetRpc, TheServiceGetsEachOperationsResult) {
    RunningAgent a({{"USERPROFILE", std::nullopt}});
    auto& svc = *a.svc;
    std::ofstream(a.home.home() / "Documents" / "plan.txt") << "abc";

    auto ls = rpc(svc, a.device, "r1", "ls", {{"path", (a.home.home() / "Documents").string()}});
    EXPECT_EQ(ls["ok"], true);
    EXPECT_EQ(ls["t"], "rpc-result");
    ASSERT_EQ(ls["data"]["items"].size(), 1u) << ls.dump();
    EXPECT_EQ(ls["data"]["items"][0]["name"], "plan.txt");

    auto log = a.home.home() / "runs.log";
    json exec_args{{"cmd", "echo ran >> " + log.string() + "; echo out"}, {"idempotencyKey", "x1"}};
    auto ran = rpc(svc, a.device, "r2", "exec", exec_args, "svc");
    EXPECT_EQ(ran, (json{{"data", {{"code", 0}, {"stderr", ""}, {"stdout", "out\n"}}},
                         {"id", "r2"},
                         {"ok", true},
                         {"t", "rpc-result"}}));
    EXPECT_EQ(rpc(svc, a.device, "r3", "exec", exec_args, "svc")["data"], ran["data"]);
    // The namespace is the envelope's: one written into the arguments moves nothing, so the same
    // key cannot run the command again.
    json other_ns = exec_args;
    other_ns["_idempotencyNamespace"] = "elsewhere";
    EXPECT_EQ(rpc(svc, a.device, "r3b", "exec", other_ns, "svc")["data"], ran["data"]);
    EXPECT_EQ(read_file(log), "ran\n");
    // Another namespace in the envelope is another receipt.
    EXPECT_EQ(rpc(svc, a.device, "r3c", "exec", exec_args, "svc-2")["data"], ran["data"]);
    EXPECT_EQ(read_file(log), "ran\nran\n");
    exec_args["cmd"] = "echo changed";
    auto conflict = rpc(svc, a.device, "r4", "exec", exec_args, "svc");
    EXPECT_EQ(conflict["ok"], false);
    EXPECT_EQ(conflict["data"]["idempotencyConflict"], true);

    auto own =
        rpc(svc, a.device, "r5", "kill", {{"pid", a.agent->pid()}, {"idempotencyKey", "k1"}});
    EXPECT_EQ(own["data"], (json{{"error", "pid not allowed"}}));
    EXPECT_EQ(own["ok"], false);
    EXPECT_TRUE(
        a.agent->wait_line_containing("side effect kill key \"k1\": done with an error reply", 10s))
        << a.agent->out();

    auto wrote = rpc(svc, a.device, "r6", "write",
                     {{"name", "n.txt"}, {"b64", "aGk="}, {"idempotencyKey", "w1"}});
    EXPECT_EQ(wrote["data"]["path"], (a.home.home() / "Downloads" / "n.txt").string());
    EXPECT_EQ(read_file(a.home.home() / "Downloads" / "n.txt"), "hi");
    EXPECT_EQ(rpc(svc, a.device, "r7", "read",
                  {{"path", (a.home.data_dir() / "agent.json").string()}})["data"],
              (json{{"error", "that location is protected"}}));
}

TEST(FleetRpc, PowerAndUpdateRunOncePerKey) {
    RunningAgent a({{"USERPROFILE", std::nullopt}});
    auto& svc = *a.svc;
    auto loginctl_calls = [&] {
        size_t n = 0;
        for (auto& c : a.home.stand_in_calls()) n += c[0] == "loginctl";
        return n;
    };
    json power{{"t", "power"},
               {"action", "lock"},
               {"idempotencyKey", "p1"},
               {"idempotencyNamespace", "svc"}};
    svc.send_to_agent(a.device, power);
    ASSERT_TRUE(a.agent->wait_line_containing("power action: lock", 20s)) << a.agent->out();
    ASSERT_TRUE(a.agent->wait_line_containing("side effect power key \"p1\": done", 20s));
    size_t after_first = a.agent->out_lines().size();
    svc.send_to_agent(a.device, power);
    ASSERT_TRUE(a.agent->wait_line_containing("side effect power key \"p1\": replayed", 20s,
                                              Stream::out, after_first));
    // The lock command is started, not waited for: its stand-in logs the call a moment later.
    for (int i = 0; i < 400 && loginctl_calls() == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(loginctl_calls(), 1u);

    // Each refused word is named, so two different words are two lines, not one line folded.
    svc.send_to_agent(a.device, {{"t", "power"}, {"action", "dance"}, {"idempotencyKey", "p2"}});
    svc.send_to_agent(a.device, {{"t", "power"}, {"action", "tango"}, {"idempotencyKey", "p3"}});
    EXPECT_TRUE(
        a.agent->wait_line_containing("power action \"dance\" refused: unknown power action", 20s));
    EXPECT_TRUE(
        a.agent->wait_line_containing("power action \"tango\" refused: unknown power action", 20s))
        << a.agent->out();
    svc.send_to_agent(a.device, {{"t", "power"}, {"action", "lock"}});
    EXPECT_TRUE(a.agent->wait_line_containing(
        "power action \"lock\" refused: idempotencyKey is required for remote side effects", 20s));

    json update{{"t", "update"}, {"idempotencyKey", "u1"}};
    svc.send_to_agent(a.device, update);
    ASSERT_TRUE(a.agent->wait_line([](const std::string& l) { return l == "ZR_UPDATE_NOW"; }, 20s));
    size_t mark = a.agent->out_lines().size();
    svc.send_to_agent(a.device, update);
    ASSERT_TRUE(a.agent->wait_line_containing("side effect update key \"u1\": replayed", 20s,
                                              Stream::out, mark));
    size_t lines = 0;
    for (auto& l : a.agent->out_lines()) lines += l == "ZR_UPDATE_NOW";
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(loginctl_calls(), 1u);
}

}  // namespace
}  // namespace zr::test
