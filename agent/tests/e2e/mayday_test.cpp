// Support invitations end to end: the real agent in "mayday" against the stand-in service's
// support side, a scripted helper, and the test viewer.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/enrolled.hpp"

namespace zr::test {
namespace {

using namespace std::chrono_literals;
using testing::ViewerRecord;

struct Line {
    std::string name;
    json payload;
};

// One support run of the agent against its own stand-in service, bridge on.
struct MaydayAgent {
    std::unique_ptr<testing::TestService> svc = *testing::TestService::start();
    TestHome home;
    std::unique_ptr<Process> agent;
    size_t seen = 0;  // stdout lines already consumed by next()

    explicit MaydayAgent(std::string access = "control",
                         std::map<std::string, std::optional<std::string>> env = {}) {
        env.emplace("ZR_UI_BRIDGE", "1");
        agent = spawn_agent(home, {"mayday", "--url", svc->ws_url(), "--access", access},
                            std::move(env), std::nullopt, true);
    }

    // The next bridge line named `name` after the ones already taken.
    std::optional<Line> next(const std::string& name, std::chrono::milliseconds timeout = 15s) {
        auto match = [&](const std::string& l) { return l == name || l.starts_with(name + " "); };
        auto got = agent->wait_line(match, timeout, Stream::out, seen);
        if (!got) return std::nullopt;
        auto lines = agent->out_lines();
        for (size_t i = seen; i < lines.size(); ++i)
            if (match(lines[i])) {
                seen = i + 1;
                break;
            }
        Line l{name, json()};
        if (got->size() > name.size()) l.payload = json::parse(got->substr(name.size() + 1));
        return l;
    }

    void send(const std::string& line) { agent->write_stdin(line + "\n"); }
    void decide(const testing::MaydayApprovalInfo& a, const std::string& stage, bool allow) {
        send("ZR_MAYDAY_DECISION " + to_compact(json{{"requestId", a.request_id},
                                                     {"approvalNonce", a.approval_nonce},
                                                     {"stage", stage},
                                                     {"allow", allow}}));
    }
    std::optional<testing::AgentMessage> wait_type(const std::string& t, size_t from = 0,
                                                   std::chrono::milliseconds timeout = 15s) {
        return svc->wait_message_type(t, timeout, from);
    }
};

// A stand-in for the desktop app: a process whose death the agent must notice.
std::unique_ptr<Process> fake_app() {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"600"};
    return std::make_unique<Process>(std::move(o));
}

std::vector<std::string> sorted_channels(const ViewerRecord& r) {
    auto l = r.channels;
    std::sort(l.begin(), l.end());
    return l;
}

TEST(MaydayRun, ApprovedHelperGetsExactlyTheApprovedScopesThenRevokeEndsTheRun) {
    MaydayAgent m("control");
    auto invite = m.next("ZR_MAYDAY_INVITE");
    ASSERT_TRUE(invite) << m.agent->out();
    auto inv = m.svc->mayday_invite();
    ASSERT_TRUE(inv);
    EXPECT_EQ(invite->payload["code"], inv->code);
    EXPECT_EQ(invite->payload["joinUrl"], "http://127.0.0.1:" + std::to_string(m.svc->port()) +
                                              "/connect/qr#v=1&t=" + inv->scan_token);
    EXPECT_EQ(invite->payload["scopes"], json::array({"view", "control"}));
    EXPECT_NE(m.agent->out().find("Your support code:  " + inv->code), std::string::npos);
    auto reg = m.wait_type("register");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->msg["role"], "agent-mayday");
    EXPECT_EQ(reg->msg["protocol"], 4);

    // A session before any approval is refused with a bye.
    auto early =
        testing::TestViewer::join(m.svc->viewer_url(), {{"deviceId", inv->device_id},
                                                        {"mode", "full"},
                                                        {"capabilities", json::array({"view"})},
                                                        {"scopes", json::array({"view"})}});
    ASSERT_TRUE(early.has_value());
    ASSERT_TRUE((*early)->wait([](const ViewerRecord& r) { return r.service_closed; }, 10s));

    auto a = m.svc->mayday_request_approval(json::array({"view", "control"}));
    ASSERT_TRUE(a);
    auto view_prompt = m.next("ZR_MAYDAY_APPROVAL");
    ASSERT_TRUE(view_prompt);
    EXPECT_EQ(view_prompt->payload["stage"], "view");
    EXPECT_EQ(view_prompt->payload["requestId"], a->request_id);
    // A forged answer (wrong nonce) and one for the wrong stage change nothing.
    m.send("ZR_MAYDAY_DECISION " +
           to_compact(json{{"requestId", a->request_id},
                           {"approvalNonce", testing::mayday_random_token()},
                           {"stage", "view"},
                           {"allow", true}}));
    m.decide(*a, "control", true);
    m.decide(*a, "view", true);
    auto control_prompt = m.next("ZR_MAYDAY_APPROVAL");
    ASSERT_TRUE(control_prompt);
    EXPECT_EQ(control_prompt->payload["stage"], "control");
    m.decide(*a, "control", false);
    auto decision = m.wait_type("mayday-approval-decision");
    ASSERT_TRUE(decision) << m.agent->out();
    EXPECT_EQ(decision->msg["view"], true);
    EXPECT_EQ(decision->msg["control"], false);
    // Exactly one decision went out for the two prompts and the forgeries.
    auto all = m.svc->agent_messages();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](auto& x) {
                                return x.msg.is_object() &&
                                       x.msg.value("t", "") == "mayday-approval-decision";
                            }),
              1);

    // Asking for more than was approved gets a bye; the approval stays usable.
    auto greedy = testing::TestViewer::join(m.svc->viewer_url(),
                                            {{"deviceId", inv->device_id},
                                             {"mode", "full"},
                                             {"requestId", a->request_id},
                                             {"approvalNonce", a->approval_nonce},
                                             {"capabilities", json::array({"view", "control"})},
                                             {"scopes", json::array({"view", "control"})}});
    ASSERT_TRUE(greedy.has_value());
    ASSERT_TRUE((*greedy)->wait([](const ViewerRecord& r) { return r.service_closed; }, 10s));

    auto v = testing::TestViewer::join(m.svc->viewer_url(),
                                       {{"deviceId", inv->device_id}, {"mode", "full"}});
    ASSERT_TRUE(v.has_value());
    auto active = m.next("ZR_MAYDAY_ACTIVE", 20s);
    ASSERT_TRUE(active) << m.agent->out();
    EXPECT_EQ(active->payload["scopes"], json::array({"view"}));
    EXPECT_EQ(active->payload["session"], (*v)->session());
    ASSERT_TRUE((*v)->wait(connected, 20s)) << m.agent->out();
    ASSERT_TRUE((*v)->wait([](const ViewerRecord& r) { return r.channels.size() >= 2; }, 10s));
    EXPECT_EQ(sorted_channels((*v)->record()), (std::vector<std::string>{"control", "video"}));

    // The approval was used up: the same ids again get a bye.
    auto again =
        testing::TestViewer::join(m.svc->viewer_url(), {{"deviceId", inv->device_id},
                                                        {"mode", "full"},
                                                        {"requestId", a->request_id},
                                                        {"approvalNonce", a->approval_nonce},
                                                        {"capabilities", json::array({"view"})},
                                                        {"scopes", json::array({"view"})}});
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE((*again)->wait([](const ViewerRecord& r) { return r.service_closed; }, 10s));

    m.send("  ZR_MAYDAY_REVOKE ");
    ASSERT_TRUE(m.wait_type("mayday-revoke"));
    ASSERT_TRUE(m.next("ZR_MAYDAY_REVOKED", 20s)) << m.agent->out();
    // The session was ended before the end was reported: its receipt paragraph is written.
    auto receipt = read_file(m.home.home() / "Documents" / std::string(RECEIPT_FILE_NAME));
    EXPECT_NE(receipt.find("They viewed the screen"), std::string::npos) << receipt;
    EXPECT_EQ(m.agent->wait_exit(10s), 0);
}

TEST(MaydayRun, RotateGivesANewCodeAndALostConnectionResumesTheInvitation) {
    MaydayAgent m("view");
    auto first = m.next("ZR_MAYDAY_INVITE");
    ASSERT_TRUE(first) << m.agent->out();
    EXPECT_EQ(first->payload["scopes"], json::array({"view"}));

    m.send("ZR_MAYDAY_ROTATE");
    ASSERT_TRUE(m.wait_type("mayday-rotate"));
    auto rotated = m.next("ZR_MAYDAY_INVITE");
    ASSERT_TRUE(rotated);
    EXPECT_NE(rotated->payload["joinUrl"], first->payload["joinUrl"]);
    auto inv = m.svc->mayday_invite();
    EXPECT_EQ(rotated->payload["code"], inv->code);

    size_t before = m.svc->agent_message_count();
    m.svc->drop_agents();
    ASSERT_TRUE(m.next("ZR_MAYDAY_RECONNECTING"));
    auto resumed = m.next("ZR_MAYDAY_INVITE");
    ASSERT_TRUE(resumed) << m.agent->out();
    EXPECT_EQ(resumed->payload["code"], inv->code);
    auto reg = m.wait_type("register", before);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->msg["code"], inv->code);
    EXPECT_EQ(reg->msg["resumeToken"], inv->resume_token);

    m.agent->close_stdin();  // the app went away: stop and revoke
    ASSERT_TRUE(m.wait_type("mayday-revoke"));
    ASSERT_TRUE(m.next("ZR_MAYDAY_REVOKED", 20s));
    EXPECT_EQ(m.agent->wait_exit(10s), 0);
}

TEST(MaydayRun, ParentDeathRevokesAndEndsTheAgent) {
    auto parent = fake_app();
    MaydayAgent m("view", {{"ZR_PARENT_PID", std::to_string(parent->pid())}});
    ASSERT_TRUE(m.next("ZR_MAYDAY_INVITE")) << m.agent->out();
    ASSERT_TRUE(m.agent->wait_line_containing("orphan watchdog: watching the app, pid", 1s));
    auto died = std::chrono::steady_clock::now();
    parent->kill();
    parent->wait_exit(5s);
    ASSERT_TRUE(m.wait_type("mayday-revoke", 0, 10s)) << m.agent->out();
    EXPECT_EQ(m.agent->wait_exit(10s), 0) << m.agent->out();
    EXPECT_LT(std::chrono::steady_clock::now() - died, 7s);
}

TEST(MaydayRun, RunModeGoesOfflineWhenTheAppDies) {
    auto parent = fake_app();
    RunningAgent a(RunningAgent::Env{{"ZR_PARENT_PID", std::to_string(parent->pid())}});
    ASSERT_TRUE(a.agent->wait_line_containing("orphan watchdog: watching the app", 5s));
    parent->kill();
    ASSERT_TRUE(a.agent->wait_line_containing("agent going offline", 10s)) << a.agent->out();
    EXPECT_EQ(a.agent->wait_exit(10s), 0);
}

TEST(MaydayRun, HostileServiceMessages) {
    MaydayAgent m("control");
    ASSERT_TRUE(m.next("ZR_MAYDAY_INVITE")) << m.agent->out();
    auto inv = *m.svc->mayday_invite();

    // What a support run must never act on: dropped with a warning, the connection stays.
    for (json msg : {json{{"t", "power"}, {"action", "shutdown"}},
                     json{{"t", "rpc"}, {"id", "1"}, {"op", "stats"}, {"args", json::object()}},
                     json{{"t", "update"}}}) {
        size_t from = m.agent->out_lines().size();
        ASSERT_TRUE(m.svc->send_to_agent(inv.device_id, msg));
        // An equal line right after the first is summed up ("… repeated N times").
        ASSERT_TRUE(m.agent->wait_line(
            [](const std::string& l) {
                return l.find("MAYDAY rejected a message outside the view/control allowlist") !=
                           std::string::npos ||
                       l.find("\xe2\x80\xa6 repeated ") != std::string::npos;
            },
            10s, Stream::out, from));
    }
    EXPECT_FALSE(m.svc->wait_message_type("rpc-result", 300ms));
    EXPECT_EQ(m.agent->out().find("power action:"), std::string::npos);

    // A malformed approval request is reported and the run reconnects to the same invitation.
    ASSERT_TRUE(m.svc->mayday_request_approval(json::array({"control", "view"})));
    auto err = m.next("ZR_MAYDAY_ERROR");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->payload["code"], "invalid-approval-request");
    EXPECT_EQ(err->payload["inviteActive"], true);
    ASSERT_TRUE(m.next("ZR_MAYDAY_RECONNECTING"));
    auto again = m.next("ZR_MAYDAY_INVITE");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload["code"], inv.code);
}

TEST(MaydayRun, ForgedRegistrationAndEarlySessionDataFailClosed) {
    auto svc = *testing::TestService::start();
    svc->set_mayday_registration_edit([](json r) {
        r["protocol"] = 5;
        return r;
    });
    TestHome home;
    auto agent = spawn_agent(home, {"mayday", "--url", svc->ws_url(), "--access", "view"},
                             {{"ZR_UI_BRIDGE", "1"}}, std::nullopt, true);
    ASSERT_TRUE(agent->wait_line_containing(
        R"(ZR_MAYDAY_ERROR {"code":"invalid-registration","inviteActive":false,"message":"The support server returned an invalid invitation."})",
        15s))
        << agent->out();
    EXPECT_EQ(agent->out().find("ZR_MAYDAY_INVITE"), std::string::npos);

    // The next connection is not answered; a session request arrives before any registration.
    svc->set_mayday_registration_edit(nullptr);
    svc->set_mayday_ignore_registrations(true);
    size_t from = svc->agent_message_count();
    auto reg = svc->wait_message_type("register", 15s, from);
    ASSERT_TRUE(reg);
    std::string sid = testing::mayday_random_uuid();
    ASSERT_TRUE(
        svc->send_raw(reg->connection, to_compact(json{{"t", "incoming"},
                                                       {"session", sid},
                                                       {"capabilities", json::array({"view"})},
                                                       {"scopes", json::array({"view"})}})));
    auto bye = svc->wait_agent_message(
        [&](const testing::AgentMessage& m) {
            return m.msg.is_object() && m.msg.value("t", "") == "bye" &&
                   m.msg.value("session", "") == sid;
        },
        10s, from);
    ASSERT_TRUE(bye) << agent->out();
    ASSERT_TRUE(agent->wait_line_containing(
        R"(ZR_MAYDAY_ERROR {"code":"invalid-registration","inviteActive":false,"message":"The support connection could not be verified."})",
        10s));
    ASSERT_TRUE(agent->wait_line_containing("ZR_MAYDAY_RECONNECTING", 10s));
    EXPECT_EQ(agent->out().find("incoming session " + sid), std::string::npos);
}

// Seconds of the day of a log line's timestamp ("2024-03-01T09:05:30.123456Z ...").
double log_seconds(const std::string& line) {
    return std::stoi(line.substr(11, 2)) * 3600.0 + std::stoi(line.substr(14, 2)) * 60.0 +
           std::stod(line.substr(17, 9));
}

// Lines containing `needle` among the agent's output, in order.
std::vector<std::string> lines_with(const Process& p, const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : p.out_lines())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

// The newest open connection of the service (the agent's).
uint64_t newest_connection(const testing::TestService& svc) {
    uint64_t id = 0;
    for (auto& c : svc.agent_connections())
        if (c.open) id = std::max(id, c.connection);
    return id;
}

// A service that cannot be reached is tried again after 0.5 s, then 1, 2, 4 s; a registration
// starts the series over. The failure 0.5 s after the first is an equal log line within the
// log's fold window: it shows as "repeated once", and the next written one 1.5 s after the first.
// Another line written between the two (the media stack's start, on a slow machine) breaks the
// run, and then every failure is written.
TEST(MaydayRun, ReconnectsBackingOffFromHalfASecondAndStartsOverOnceRegistered) {
    auto svc = *testing::TestService::start();
    svc->set_refuse_agents(true);
    TestHome home;
    auto agent = spawn_agent(home, {"mayday", "--url", svc->ws_url(), "--access", "view"},
                             {{"ZR_UI_BRIDGE", "1"}}, std::nullopt, true);
    const std::string failed = "MAYDAY connect failed";
    for (int i = 0; i < 100 && lines_with(*agent, failed).size() < 4; ++i)
        agent->wait_line_containing(failed, 20s, Stream::out, agent->out_lines().size());
    auto tries = lines_with(*agent, failed);
    ASSERT_GE(tries.size(), 4u) << agent->out();
    const bool folded = !lines_with(*agent, "repeated once").empty();
    if (!folded) {
        // Only a line between the first two failures may keep them apart.
        auto lines = agent->out_lines();
        auto first = std::find(lines.begin(), lines.end(), tries[0]);
        auto second = std::find(lines.begin(), lines.end(), tries[1]);
        ASSERT_TRUE(std::any_of(first + 1, second, [](const std::string& l) {
            return l.find(" zr_agent") != std::string::npos ||
                   l.find(" webrtc") != std::string::npos;
        })) << agent->out();
    }
    const std::vector<double> want =
        folded ? std::vector<double>{0.5 + 1, 2, 4} : std::vector<double>{0.5, 1, 2};
    for (size_t i = 0; i < 3; ++i) {
        double gap = log_seconds(tries[i + 1]) - log_seconds(tries[i]);
        EXPECT_GE(gap, want[i] - 0.01) << i;
        EXPECT_LT(gap, want[i] + 1.0) << i << "\n" << agent->out();
    }

    svc->set_refuse_agents(false);
    ASSERT_TRUE(agent->wait_line_containing("ZR_MAYDAY_INVITE", 20s)) << agent->out();
    svc->set_refuse_agents(true);
    size_t mark = agent->out_lines().size();
    svc->drop_agents();
    auto lost =
        agent->wait_line_containing("MAYDAY signaling connection lost", 10s, Stream::out, mark);
    ASSERT_TRUE(lost);
    auto next = agent->wait_line_containing(failed, 10s, Stream::out, mark);
    ASSERT_TRUE(next) << agent->out();
    double gap = log_seconds(*next) - log_seconds(*lost);
    EXPECT_GE(gap, 0.49);
    EXPECT_LT(gap, 1.5);  // not the 8 s the series had reached
}

// An invitation the service never confirms is given up after 10 s.
TEST(MaydayRun, AnUnansweredRegistrationTimesOutAfterTenSeconds) {
    auto svc = *testing::TestService::start();
    svc->set_mayday_ignore_registrations(true);
    TestHome home;
    auto agent = spawn_agent(home, {"mayday", "--url", svc->ws_url(), "--access", "view"},
                             {{"ZR_UI_BRIDGE", "1"}}, std::nullopt, true);
    auto reg = svc->wait_message_type("register", 15s);
    ASSERT_TRUE(reg) << agent->out();
    ASSERT_TRUE(agent->wait_line_containing(
        R"(ZR_MAYDAY_ERROR {"code":"registration-timeout","inviteActive":false,"message":"The support server did not finish creating an invitation."})",
        20s))
        << agent->out();
    auto waited = std::chrono::steady_clock::now() - reg->at;
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 14s);
    ASSERT_TRUE(agent->wait_line_containing("ZR_MAYDAY_RECONNECTING", 10s));
}

// A Rotate the service never acknowledges is reported uncertain after 8 s, and the run
// reconnects to find out.
TEST(MaydayRun, AnUnacknowledgedRotateIsReportedUncertainAfterEightSeconds) {
    MaydayAgent m("view");
    ASSERT_TRUE(m.next("ZR_MAYDAY_INVITE")) << m.agent->out();
    m.svc->set_silent(true);
    auto asked = std::chrono::steady_clock::now();
    m.send("ZR_MAYDAY_ROTATE");
    auto err = m.next("ZR_MAYDAY_ERROR", 20s);
    ASSERT_TRUE(err) << m.agent->out();
    auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(err->payload["code"], "rotation-uncertain");
    EXPECT_GE(waited, 8s);
    EXPECT_LT(waited, 12s);
    EXPECT_NE(m.agent->out().find("MAYDAY Rotate acknowledgement timed out"), std::string::npos);
    ASSERT_TRUE(m.next("ZR_MAYDAY_RECONNECTING"));
    m.svc->set_silent(false);
}

// What the service's errors do to a run: a limit that leaves the invitation standing and a
// plain error change nothing; "no longer active" and a full service drop the invitation and
// start a new one; an error before the registration waits the time the service asked for.
TEST(MaydayRun, ServiceErrors) {
    MaydayAgent m("view");
    auto first = m.next("ZR_MAYDAY_INVITE");
    ASSERT_TRUE(first) << m.agent->out();
    auto send = [&](json e) { return m.svc->send_raw(newest_connection(*m.svc), to_compact(e)); };

    ASSERT_TRUE(send({{"t", "error"},
                      {"code", "mayday-limit"},
                      {"message", "Too many invitations"},
                      {"inviteActive", true}}));
    auto limit = m.next("ZR_MAYDAY_ERROR");
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->payload, (json{{"code", "mayday-limit"},
                                    {"inviteActive", true},
                                    {"message", "Too many invitations"}}));
    ASSERT_TRUE(send({{"t", "error"}, {"message", "Something odd"}}));
    auto odd = m.next("ZR_MAYDAY_ERROR");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->payload["inviteActive"], false);
    // Neither ended the connection: no reconnect line so far, and Rotate still works on it.
    EXPECT_EQ(m.agent->out().find("ZR_MAYDAY_RECONNECTING"), std::string::npos);
    m.send("ZR_MAYDAY_ROTATE");
    auto rotated = m.next("ZR_MAYDAY_INVITE");
    ASSERT_TRUE(rotated);
    EXPECT_EQ(m.agent->out().find("ZR_MAYDAY_RECONNECTING"), std::string::npos);

    for (json e : {json{{"t", "error"},
                        {"code", "mayday-invite-gone"},
                        {"message", "This invite is no longer active."}},
                   json{{"t", "error"}, {"code", "mayday-capacity"}, {"message", "Full"}}}) {
        size_t from = m.svc->agent_message_count();
        std::string code = m.svc->mayday_invite()->code;
        ASSERT_TRUE(send(e));
        auto told = m.next("ZR_MAYDAY_ERROR");
        ASSERT_TRUE(told);
        EXPECT_EQ(told->payload["code"], e["code"]);
        EXPECT_EQ(told->payload["inviteActive"], false);
        ASSERT_TRUE(m.next("ZR_MAYDAY_RECONNECTING")) << e.dump();
        // The old invitation is not resumed: a fresh registration, a new code.
        auto reg = m.wait_type("register", from);
        ASSERT_TRUE(reg);
        EXPECT_FALSE(reg->msg.contains("resumeToken")) << reg->msg.dump();
        auto fresh = m.next("ZR_MAYDAY_INVITE");
        ASSERT_TRUE(fresh);
        EXPECT_NE(fresh->payload["code"], code);
    }

    // Before the registration is answered: the run waits what the service asked (2 s), more
    // than its own half second.
    m.svc->set_mayday_ignore_registrations(true);
    size_t from = m.svc->agent_message_count();
    m.svc->drop_agents();
    auto reg = m.wait_type("register", from);
    ASSERT_TRUE(reg);
    ASSERT_TRUE(send({{"t", "error"}, {"message", "Slow down"}, {"retryAfter", 2}}));
    auto refused = std::chrono::steady_clock::now();
    ASSERT_TRUE(m.next("ZR_MAYDAY_ERROR"));
    auto again = m.wait_type("register", m.svc->agent_message_count());
    ASSERT_TRUE(again) << m.agent->out();
    EXPECT_GE(again->at - refused, 2s);
    EXPECT_LT(again->at - refused, 5s);
}

TEST(MaydayRun, CommandLineRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"mayday", "--access", "view"}, "MAYDAY requires --url"},
        {{"sos", "--access", "view", "--url"}, "MAYDAY requires --url"},
        {{"mayday", "--access", "view", "--url", "https://example.com/ws"},
         "MAYDAY requires an absolute ws:// or wss:// signaling URL"},
        {{"mayday", "--access", "view", "--url", "ws://example.com/ws"},
         "MAYDAY requires a wss:// signaling URL (ws:// only for a loopback host)"},
        {{"mayday", "--access", "View", "--url", "wss://example.com/ws"},
         "--access must be exactly 'view' or 'control'"},
    };
    for (auto& c : cases) {
        TestHome home;
        auto p = spawn_agent(home, c.args, {{"ZR_PARENT_PID", "1"}});
        EXPECT_EQ(p->wait_finished(15s), 1);
        EXPECT_NE(p->err().find("Error: " + c.error), std::string::npos) << p->err();
        // Refused before the watchdog or the reader started.
        EXPECT_EQ(p->out().find("orphan watchdog"), std::string::npos);
    }
}

}  // namespace
}  // namespace zr::test
