// The real zr-agent against the stand-in service: enrollment, registration, presence and the
// dispatcher's answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "service/service.hpp"
#include "session/capabilities.hpp"
#include "support/enrolled.hpp"
#include "support/harness.hpp"
#include "support/own_xvfb.hpp"

namespace zr::test {
namespace {

using testing::TestService;

const std::string ENROLLED_SUFFIX = "'. This machine is now available for unattended access.";

bool is_log_line(const std::string& line) {
    static const std::regex re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z .*)");
    return std::regex_match(line, re);
}

std::vector<std::string> non_log_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (!is_log_line(l)) out.push_back(l);
    return out;
}

std::unique_ptr<TestService> service() {
    return service_with_account();
}

struct Run {
    int status;
    std::vector<std::string> out;
    std::string err;
};

Run enroll(const TestHome& home, std::vector<std::string> args,
           std::map<std::string, std::optional<std::string>> env = {},
           std::optional<std::string> stdin_bytes = std::nullopt) {
    args.insert(args.begin(), "enroll");
    auto p = spawn_agent(home, std::move(args), std::move(env), stdin_bytes.value_or(""));
    auto status = p->wait_finished(60s);
    EXPECT_TRUE(status) << "enroll did not end";
    return {status.value_or(-1), non_log_lines(p->out_lines()), p->err()};
}

TEST(ServiceLinkEnroll, WritesAgentJsonAndReportsSuccess) {
    auto svc = service();
    TestHome home;
    auto r = enroll(home,
                    {"--server", svc->http_url() + "//", "--email", "ana@example.com", "--name",
                     "Büro \"A\"", "--password-stdin"},
                    {}, "s3cret pass\r\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::vector<std::string>{"Enrolled 'Büro \"A\"" + ENROLLED_SUFFIX});
    EXPECT_EQ(r.err, "");

    auto logins = svc->login_requests();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["email"], "ana@example.com");
    EXPECT_EQ(logins[0]["password"], "s3cret pass");
    EXPECT_EQ(logins[0]["name"], "Büro \"A\"");
    auto devices = svc->devices();
    ASSERT_EQ(devices.size(), 1u);

    std::string text = read_file(home.data_dir() / "agent.json");
    std::regex shape(
        R"re(\{\n  "signaling_url": "([^"]*)",\n  "device_id": "([^"]*)",\n  "key": "[^"]+",\n  "name": "B\xc3\xbcro \\"A\\""\n\})re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
    EXPECT_EQ(m[1], "ws://127.0.0.1:" + std::to_string(svc->port()) + "/ws");
    EXPECT_EQ(m[2], devices[0].first);
    EXPECT_EQ(text.find(devices[0].second), std::string::npos);  // the key is not kept in clear
}

TEST(ServiceLinkEnroll, InputRulesAndFailures) {
    auto svc = service();
    auto url = svc->http_url();
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::optional<std::string> in;
        std::string error;  // "" for success
    } cases[] = {
        {{"--server", url, "--password-stdin"},
         {},
         "x\n",
         "email required (--email or VEMTO_EMAIL)"},
        {{"--server", url, "--email", "ana@example.com", "--password-stdin"},
         {},
         "",
         "password from stdin is empty"},
        {{"--server", url, "--email", "ana@example.com", "--password-stdin"},
         {},
         std::string(4097, 'p') + "\n",
         "password from stdin exceeds the 4096-byte limit"},
        {{"--server", url, "--email", "ana@example.com", "--password-stdin"},
         {},
         "\xff\xfe\n",
         "password from stdin must be UTF-8"},
        {{"--server", url, "--email", "ana@example.com", "--password", "s3cret pass"},
         {},
         std::nullopt,
         "--password would show the password to every user of this machine in the process list; "
         "use --password-stdin or VEMTO_PASSWORD"},
        {{"--server", url, "--email", "ana@example.com"},
         {},
         std::nullopt,
         "password required (--password-stdin preferred; --password or VEMTO_PASSWORD supported "
         "for compatibility)"},
        {{"--server", url, "--email", "ana@example.com"},
         {{"VEMTO_PASSWORD", "wrong"}},
         std::nullopt,
         "login failed (HTTP 401) — check the email/password and server URL"},
        {{"--email", "ana@example.com", "--server"},
         {{"VEMTO_SERVER", url}, {"VEMTO_PASSWORD", "s3cret pass"}},
         std::nullopt,
         ""},
        {{"--server", "http://127.0.0.1:1", "--email", "e"},
         {{"VEMTO_PASSWORD", "p"}},
         std::nullopt,
         "could not reach http://127.0.0.1:1: "},
        {{"--server", "http://example.com", "--email", "e"},
         {{"VEMTO_PASSWORD", "p"}},
         std::nullopt,
         "refusing http:// to example.com: the password and the device key would cross the network "
         "unencrypted; use https://"},
        {{"--server", "ftp://h/https", "--email", "e"},
         {{"VEMTO_PASSWORD", "p"}},
         std::nullopt,
         "the service address 'ftp://h/https' must begin with https:// (or http:// for this "
         "machine)"},
    };
    for (const auto& c : cases) {
        TestHome home;
        auto r = enroll(home, c.args, c.env, c.in);
        std::string label = c.error.empty() ? "success" : c.error;
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.err.rfind("Error: " + c.error, 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty()) << label;
        EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "agent.json")) << label;
    }
    // A 4096-byte password is accepted; "--email" with an empty value sends an empty address.
    TestHome home;
    svc->add_account("", std::string(4096, 'p'));
    auto r = enroll(home, {"--server", url, "--email", "", "--password-stdin"},
                    {{"VEMTO_EMAIL", "other@example.com"}}, std::string(4096, 'p') + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(svc->login_requests().back()["email"], "");

    struct Reply {
        int status;
        std::string body;
        std::string error;
    } replies[] = {
        {200, R"({"deviceId":5,"key":"k"})", "no deviceId in server response"},
        {200, R"({"deviceId":"d"})", "no key in server response"},
        {200, R"([1])", "no deviceId in server response"},
        {500, "oops", "login failed (HTTP 500)"},
        {200, "not json", ""},
    };
    for (const auto& rep : replies) {
        svc->set_login_override(rep.status, rep.body);
        TestHome h;
        auto res = enroll(h, {"--server", url, "--email", "e"}, {{"VEMTO_PASSWORD", "p"}});
        EXPECT_EQ(res.status, 1) << rep.body;
        EXPECT_EQ(res.err.rfind("Error: " + rep.error, 0), 0u) << res.err;
    }
}

std::string device_of(TestService& svc) {
    return svc.devices().back().first;
}

TEST(ServiceLinkRun, RegistersAndAnswersTheService) {
    auto svc = service();
    TestHome home;
    enroll_home(*svc, home);
    auto agent = spawn_agent(home, {"run"}, {{"ZR_APP_VERSION", "1.2.3"}});
    auto reg = svc->wait_message_type("register", 20s);
    ASSERT_TRUE(reg) << agent->out();
    EXPECT_EQ(reg->raw, to_compact(reg->msg));  // compact, keys sorted
    const json& m = reg->msg;
    EXPECT_EQ(m["role"], "agent");
    EXPECT_EQ(m["deviceId"], device_of(*svc));
    EXPECT_EQ(m["key"], svc->devices().back().second);
    EXPECT_EQ(m["name"], "box");
    EXPECT_EQ(m["version"], "1.2.3");
    EXPECT_EQ(m["build"], "");
    EXPECT_EQ(m["protocol"], 4);
    EXPECT_EQ(m["os"], "windows");
    EXPECT_EQ(m["features"], capabilities_record(true));
    EXPECT_TRUE(m["net"].is_object() && m["net"].contains("lan") && m["net"].contains("mac"));
    ASSERT_TRUE(m["monitors"].is_array());
    ASSERT_GE(m["monitors"].size(), 1u);
    EXPECT_EQ(m["monitors"][0]["id"].get<std::string>().rfind("win-monitor:", 0), 0u);
    EXPECT_EQ(m["monitors"][0]["modes"], json::array());
    ASSERT_TRUE(agent->wait_line_containing(
        "registered, online (device Some(\"" + device_of(*svc) + "\"))", 10s));

    auto dev = device_of(*svc);
    size_t from = svc->agent_message_count();
    svc->send_to_agent(dev, {{"t", "bogus"}});
    svc->send_raw(svc->agent_connections().back().connection, "not json");
    svc->send_to_agent(dev, {{"t", "prefs"}, {"requireApproval", true}});
    ASSERT_TRUE(agent->wait_line_containing("prefs: connection approval required", 10s));
    // An id is shown quoted and escaped: it cannot close its own quotes.
    svc->send_to_agent(dev, {{"t", "registered"}, {"deviceId", "a\"b\\c\nd"}});
    ASSERT_TRUE(
        agent->wait_line_containing(R"(registered, online (device Some("a\"b\\c\nd")))", 10s))
        << agent->out();
    svc->send_to_agent(dev, {{"t", "rpc"}, {"id", "r-1"}, {"op", "no-such-op"}});
    auto result = svc->wait_message_type("rpc-result", 10s, from);
    ASSERT_TRUE(result);
    EXPECT_EQ(
        result->raw,
        R"({"data":{"error":"unknown op 'no-such-op'"},"id":"r-1","ok":false,"t":"rpc-result"})");

    svc->send_to_agent(dev, {{"t", "error"}, {"message", "Bad Device Key"}});
    ASSERT_TRUE(agent->wait_line_containing("server error: Bad Device Key", 10s));
    svc->send_to_agent(dev, {{"t", "error"}, {"message", "register: bad device key (revoked)"}});
    ASSERT_TRUE(
        agent->wait_line([](const std::string& l) { return l == "ZR_ENROLL_REQUIRED"; }, 10s));
    EXPECT_TRUE(agent->wait_line_containing("it needs to be enrolled again", 5s));
    EXPECT_FALSE(agent->wait_exit(0ms).has_value());  // still running
}

TEST(ServiceLinkRun, ReconnectsAboutThreeSecondsAfterTheServiceReturns) {
    RunningAgent a;
    auto& svc = a.svc;
    auto& agent = a.agent;
    size_t from = svc->agent_message_count();
    svc->stop();
    ASSERT_TRUE(agent->wait_line_containing("signaling connection lost — reconnecting in 3s", 10s))
        << agent->out();
    auto lost = std::chrono::steady_clock::now();
    auto restarted = svc->restart();
    ASSERT_TRUE(restarted) << restarted.error().report();
    auto reg = svc->wait_message_type("register", 15s, from);
    ASSERT_TRUE(reg);
    auto took = reg->at - lost;
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 8s);
    EXPECT_EQ(svc->agent_connections().size(), 2u);
}

TEST(ServiceLinkRun, ASilentServiceIsLeftAndRetried) {
    RunningAgent a;
    auto& svc = a.svc;
    auto& agent = a.agent;
    size_t from = svc->agent_message_count();
    svc->set_silent(true);
    // Pings every 15 s; two intervals without a pong end the connection.
    ASSERT_TRUE(agent->wait_line_containing("signaling connection lost — reconnecting in 3s", 70s));
    svc->set_silent(false);
    EXPECT_TRUE(svc->wait_message_type("register", 20s, from));
}

int xrandr(const testing::OwnXvfb& x, const std::string& args) {
    return std::system(("DISPLAY=" + x.display() + " xrandr " + args + " >/dev/null 2>&1").c_str());
}

// A display server that does not answer (stopped) does not keep the agent off line: it
// registers, serves the service, and reports the displays once the server answers again.
TEST(ServiceLinkRun, AStoppedDisplayServerDoesNotKeepTheAgentOffLine) {
    testing::OwnXvfb x("1280x720x24");
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
    auto svc = service();
    TestHome home;
    enroll_home(*svc, home);
    auto agent = spawn_agent(home, {"run"}, {{"DISPLAY", x.display()}});
    auto reg = svc->wait_message_type("register", 15s);
    ASSERT_TRUE(reg) << agent->out();
    EXPECT_EQ(reg->msg["monitors"], json::array());
    auto device = svc->devices().back().first;
    size_t from = svc->agent_message_count();
    ASSERT_TRUE(svc->send_to_agent(device, {{"t", "rpc"}, {"id", "r1"}, {"op", "no-such-op"}}));
    ASSERT_TRUE(svc->wait_message_type("rpc-result", 10s, from)) << agent->out();

    ASSERT_EQ(::kill(x.pid(), SIGCONT), 0);
    auto mon = svc->wait_message_type("monitors", 20s, from);
    ASSERT_TRUE(mon) << agent->out();
    ASSERT_EQ(mon->msg["monitors"].size(), 1u) << mon->msg.dump();
    EXPECT_EQ(mon->msg["monitors"][0]["w"], 1280);
}

TEST(ServiceLinkRun, AddedMonitorIsReportedWithinFiveSeconds) {
    testing::OwnXvfb x("1920x1080x24");
    ASSERT_TRUE(x.ok());
    auto svc = service();
    TestHome home;
    enroll_home(*svc, home);
    auto agent = spawn_agent(home, {"run"}, {{"DISPLAY", x.display()}});
    auto reg = svc->wait_message_type("register", 20s);
    ASSERT_TRUE(reg);
    auto before = reg->msg["monitors"];
    size_t from = svc->agent_message_count();
    ASSERT_EQ(xrandr(x, "--setmonitor left 960/254x1080/286+0+0 none"), 0);
    auto t0 = std::chrono::steady_clock::now();
    auto mon = svc->wait_message_type("monitors", 8s, from);
    ASSERT_TRUE(mon) << agent->out();
    EXPECT_LT(mon->at - t0, 6s);
    auto after = mon->msg["monitors"];
    EXPECT_EQ(after.size(), before.size() + 1);
    bool found = false;
    for (auto& d : after)
        if (d["name"] == "left") {
            found = true;
            EXPECT_EQ(d["w"], 960);
            EXPECT_EQ(d["h"], 1080);
        }
    EXPECT_TRUE(found) << after.dump();
    // The ids of the displays that were there stay the same.
    for (auto& d : before) {
        bool kept = false;
        for (auto& a : after) kept |= a["id"] == d["id"];
        EXPECT_TRUE(kept) << d.dump();
    }

    // The "displays" command lists the same monitors.
    auto p = spawn_agent(home, {"displays"}, {{"DISPLAY", x.display()}});
    ASSERT_EQ(p->wait_finished(30s), 0);
    auto lines = non_log_lines(p->out_lines());
    ASSERT_EQ(lines.size(), 2 * after.size());
    bool listed = false;
    for (size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(lines[i].rfind("[" + std::to_string(i / 2) + "] ", 0), 0u) << lines[i];
        EXPECT_EQ(lines[i + 1], "    modes: ");
        listed |= lines[i].find("] left (id ") != std::string::npos &&
                  lines[i].ends_with(") current 960x1080");
    }
    EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace zr::test
