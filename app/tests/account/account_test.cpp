// The account commands against the stand-in service: each command's sentences by status, the
// limits against a silent service, idempotency keys, the hosts filter, sign-in and sign-out with
// the fake agent, and autostart.
#include "services/account.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "platform/credential_store.hpp"
#include "platform/service_http.hpp"
#include "service/service.hpp"
#include "service/ws_client.hpp"
#include "services/agent_slot.hpp"
#include "services/mayday_run.hpp"
#include "services/viewer.hpp"

namespace vemto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zr::testing::PortalAnswer;
using namespace std::chrono_literals;

const std::string EMAIL = "ann@example.com";
const std::string PASSWORD = "pw-1";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<json> read_records(const fs::path& p) {
    std::vector<json> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

class Account : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vemto-account-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        for (const char* d : {"home", "appdata", "config", "data"})
            fs::create_directories(root_ / d);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("VEMTO_TEST_AGENT_EXE", VEMTO_FAKE_AGENT_BIN, 1);
        ::setenv("FAKE_AGENT_RECORD", record_path().c_str(), 1);
        ::unsetenv("FAKE_AGENT_SCRIPT");
        auto svc = zr::testing::TestService::start();
        ASSERT_TRUE(svc);
        svc_ = std::move(*svc);
        svc_->add_account(EMAIL, PASSWORD);
        settings_.origin = svc_->http_url();
        settings_.request_limit = settings_.fleet_limit = settings_.enroll_limit = 10s;
        s_.session = std::make_shared<SessionRecord>();
        s_.agent = std::make_shared<AgentSlot>();
        s_.mayday = std::make_shared<MaydayRun>();
        s_.store = make_file_store(root_ / "credential");
    }
    void TearDown() override {
        {
            std::lock_guard lock(s_.agent->mutex);
            stop_child(*s_.agent);
        }
        svc_->stop();
        ::unsetenv("VEMTO_TEST_AGENT_EXE");
        ::unsetenv("FAKE_AGENT_RECORD");
        ::unsetenv("FAKE_AGENT_SCRIPT");
        ::unsetenv("FAKE_ENROLL_SCRIPT");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path record_path() const { return root_ / "agent-record.jsonl"; }
    // The fake agent writes its record as it starts, a moment after the start returned.
    std::vector<json> wait_records(std::size_t n) {
        for (int i = 0; i < 200 && read_records(record_path()).size() < n; ++i)
            std::this_thread::sleep_for(50ms);
        return read_records(record_path());
    }

    // A session as if signed in: the service's token for the account.
    void use_token() {
        HttpExchange x{"POST", svc_->http_url() + "/api/login", "",
                       json{{"email", EMAIL}, {"password", PASSWORD}}.dump(), 5s};
        auto r = http_exchange(x);
        ASSERT_EQ(r.kind, HttpOutcome::Kind::Success) << r.error;
        std::lock_guard lock(s_.session->mutex);
        s_.session->state = {EMAIL, "desk", json::parse(r.body)["token"]};
    }
    json run(const std::string& request) {
        auto req = read_request(request);
        EXPECT_TRUE(req) << request;
        switch (req->kind) {
            case Req::Kind::Hosts:
                return hosts_command(s_, settings_);
            case Req::Kind::RemoveHost:
                return remove_host(*req, s_, settings_);
            case Req::Kind::PowerHost:
                return power_host(*req, s_, settings_);
            case Req::Kind::Fleet:
                return fleet_command(*req, s_, settings_);
            case Req::Kind::SignIn:
                return sign_in(*req, s_, settings_);
            case Req::Kind::SignOut:
                return sign_out(s_);
            case Req::Kind::Status:
                return status_command(s_);
            default:
                return json();
        }
    }
    std::string error_of(const std::string& request) {
        json r = run(request);
        return r.value("error", std::string("<no error: ") + r.dump() + ">");
    }
    json last_request() {
        auto all = svc_->portal().requests();
        return all.empty() ? json()
                           : json{{"method", all.back().method},
                                  {"path", all.back().path},
                                  {"body", all.back().body},
                                  {"headers", all.back().headers}};
    }

    fs::path root_;
    std::unique_ptr<zr::testing::TestService> svc_;
    ServiceSettings settings_;
    Services s_;
};

const char* HOSTS = R"({"cmd":"hosts"})";
const char* REMOVE = R"({"cmd":"removeHost","deviceId":"d-1"})";
const char* POWER = R"({"cmd":"powerHost","deviceId":"d-1","action":"restart"})";
const char* SEARCH = R"({"cmd":"fleet","op":"search","body":{"q":"report"}})";

// A refusal the app has no sentence of its own for, in the user's words.
std::string trouble(int status) {
    return "The Vemto service couldn\u2019t do that just now (status " + std::to_string(status) +
           ") \u2014 try again in a moment.";
}
const char* CANT_REACH = "Can\u2019t reach the Vemto service \u2014 check your connection.";

TEST_F(Account, EachCommandsSentencesByStatus) {
    use_token();
    struct {
        const char* request;
        const char* method;
        const char* path;
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {HOSTS, "GET", "/api/machines", 401, "{}", EXPIRED},
        {HOSTS, "GET", "/api/machines", 500, "{}", trouble(500)},
        {HOSTS, "GET", "/api/machines", 403, R"({"error":"x"})", trouble(403)},
        {REMOVE, "POST", "/api/remove", 401, "", EXPIRED},
        {REMOVE, "POST", "/api/remove", 403, "", "that isn't one of your machines"},
        {REMOVE, "POST", "/api/remove", 409, "", trouble(409)},
        {POWER, "POST", "/api/power", 401, "", EXPIRED},
        {POWER, "POST", "/api/power", 409, "", "that machine is offline"},
        {POWER, "POST", "/api/power", 403, "", "that isn't one of your machines"},
        {POWER, "POST", "/api/power", 500, "", trouble(500)},
        {SEARCH, "POST", "/api/fleet/search", 401, R"({"error":"x"})", EXPIRED},
        {SEARCH, "POST", "/api/fleet/search", 400, R"({"error":"query too short"})",
         "query too short"},
        {SEARCH, "POST", "/api/fleet/search", 502, "<html>bad gateway</html>",
         "request failed (502)"},
        {SEARCH, "POST", "/api/fleet/search", 403, R"({"error":7})", "request failed (403)"},
        {SEARCH, "POST", "/api/fleet/search", 200, "[1,2]", "bad response: not a JSON object"},
        {SEARCH, "POST", "/api/fleet/search", 200, "\"text\"", "bad response: not a JSON object"},
    };
    for (const auto& c : cases) {
        svc_->portal().clear_scripts();
        svc_->portal().script(c.method, c.path, PortalAnswer{c.status, c.body});
        EXPECT_EQ(error_of(c.request), c.error) << c.request << " " << c.status;
    }
    // Unreadable successes.
    svc_->portal().script("GET", "/api/machines", PortalAnswer{200, "<html>"});
    EXPECT_TRUE(error_of(HOSTS).starts_with("bad response: ")) << error_of(HOSTS);
    svc_->portal().script("POST", "/api/fleet/search", PortalAnswer{200, "{nope"});
    EXPECT_TRUE(error_of(SEARCH).starts_with("bad response: "));
    // Successes: removal and power read no body; a fleet object is the reply itself.
    svc_->portal().script("POST", "/api/remove", PortalAnswer{204, ""});
    EXPECT_EQ(run(REMOVE), json({{"ok", true}}));
    svc_->portal().script("POST", "/api/power", PortalAnswer{200, "not json"});
    EXPECT_EQ(run(POWER), json({{"ok", true}}));
    svc_->portal().script("POST", "/api/fleet/search",
                          PortalAnswer{200, R"({"results":[{"deviceId":"d-1","hits":[]}]})"});
    EXPECT_EQ(run(SEARCH), json::parse(R"({"results":[{"deviceId":"d-1","hits":[]}]})"));
}

TEST_F(Account, ASilentServiceEndsAtTheLimit) {
    use_token();
    settings_.request_limit = 600ms;
    settings_.fleet_limit = 900ms;
    svc_->portal().script("GET", "/api/machines", PortalAnswer{200, "{}", "application/json", 5s});
    svc_->portal().script("POST", "/api/fleet/search",
                          PortalAnswer{200, "{}", "application/json", 5s});
    for (auto [request, limit] : {std::pair{HOSTS, 600ms}, std::pair{SEARCH, 900ms}}) {
        auto start = std::chrono::steady_clock::now();
        std::string e = error_of(request);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(e, CANT_REACH);
        // The transfer library rounds its clock to milliseconds and may end a hair early.
        EXPECT_GE(took, limit - 5ms);
        EXPECT_LT(took, 4s);
    }
}

// The status says what the app's own calls learnt: the machine list's word on this PC, and that
// the service cannot be reached once a call finds it gone.
TEST_F(Account, TheStatusKnowsOnlyWhatTheCallsLearnt) {
    use_token();
    auto status = [&] { return run(R"({"cmd":"status"})")["status"]; };
    EXPECT_EQ(status()["service"], "");
    EXPECT_EQ(status()["listed"], "");
    fs::create_directories(root_ / "appdata" / "Vemto");
    std::ofstream(root_ / "appdata" / "Vemto" / "agent.json")
        << R"({"device_id":"d-self","name":"desk"})";
    run(HOSTS);
    EXPECT_EQ(status()["service"], "ok");
    EXPECT_EQ(status()["listed"], "absent");
    svc_->portal().add_machine(EMAIL, "d-self", "desk");
    run(HOSTS);
    EXPECT_EQ(status()["listed"], "offline");
    svc_->stop();
    EXPECT_EQ(error_of(HOSTS), CANT_REACH);
    EXPECT_EQ(status()["service"], "unreachable");
    run(R"({"cmd":"signOut"})");
    EXPECT_EQ(status()["service"], "");
}

// Connecting, in the user's words: never signed in, and a service that is gone.
TEST_F(Account, ConnectingSaysWhyItCannot) {
    auto r = authorize_viewer_session("", "d-1", settings_);
    EXPECT_EQ(r.error(), "Sign in to connect to your computers.");
    use_token();
    std::string token;
    {
        std::lock_guard lock(s_.session->mutex);
        token = s_.session->state.token;
    }
    svc_->stop();
    r = authorize_viewer_session(token, "d-1", settings_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CANT_REACH);
}

TEST_F(Account, WithoutATokenNothingIsSent) {
    struct {
        const char* request;
        const char* error;
    } cases[] = {
        {HOSTS, "sign in again to list your machines"},
        {REMOVE, "sign in again to change your machines"},
        {POWER, "sign in again to change your machines"},
        {SEARCH, "sign in again to use this"},
        {R"({"cmd":"fleet","op":"Wake","body":{}})", "unknown fleet op: Wake"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.request), c.error);
    EXPECT_TRUE(svc_->portal().requests().empty());
}

TEST_F(Account, RequestsCarryTheTokenAndIdempotencyKeys) {
    use_token();
    std::string token = svc_->portal().token_for(EMAIL);
    svc_->portal().script("POST", "/api/power", PortalAnswer{200, "{}"});
    run(POWER);
    json first = last_request();
    run(POWER);
    json second = last_request();
    EXPECT_EQ(first["headers"]["authorization"], "Bearer " + token);
    EXPECT_EQ(first["headers"]["content-type"], "application/json");
    auto k1 = json::parse(first["body"].get<std::string>());
    auto k2 = json::parse(second["body"].get<std::string>());
    EXPECT_EQ(k1["action"], "restart");
    EXPECT_EQ(k1["deviceId"], "d-1");
    std::regex key_form("windows:power:[0-9]+:" + std::to_string(::getpid()) + ":([0-9]+)");
    std::smatch m1, m2;
    std::string s1 = k1["idempotencyKey"], s2 = k2["idempotencyKey"];
    ASSERT_TRUE(std::regex_match(s1, m1, key_form)) << s1;
    ASSERT_TRUE(std::regex_match(s2, m2, key_form)) << s2;
    EXPECT_EQ(std::stoull(m2[1]), std::stoull(m1[1]) + 1);

    struct {
        std::string request;
        std::string method, path;
        std::function<void(const json&)> check;
    } fleet[] = {
        {R"({"cmd":"fleet","op":"throw","body":{"to":"d-2","url":"https://x","idempotencyKey":"mine"}})",
         "POST", "/api/fleet/throw", [](const json& b) { EXPECT_EQ(b["idempotencyKey"], "mine"); }},
        {R"({"cmd":"fleet","op":"throw","body":{"to":"d-2","url":"https://x"}})", "POST",
         "/api/fleet/throw",
         [](const json& b) {
             EXPECT_TRUE(b["idempotencyKey"].get<std::string>().starts_with("windows:throw:"));
         }},
        {R"({"cmd":"fleet","op":"wake","body":{"deviceId":"d-2"}})", "POST", "/api/wake",
         [](const json& b) {
             EXPECT_TRUE(b["idempotencyKey"].get<std::string>().starts_with("windows:wake:"));
         }},
        {R"({"cmd":"fleet","op":"send","body":{"from":"a","to":"b","path":"p"}})", "POST",
         "/api/fleet/send",
         [](const json& b) {
             EXPECT_TRUE(b["idempotencyKey"].get<std::string>().starts_with("windows:send:"));
         }},
        {R"({"cmd":"fleet","op":"rename","body":{"deviceId":"d-2","name":"n"}})", "POST",
         "/api/rename", [](const json& b) { EXPECT_FALSE(b.contains("idempotencyKey")); }},
        {R"({"cmd":"fleet","op":"watch","body":{"remove":"w1"}})", "POST", "/api/watches",
         [](const json& b) {
             EXPECT_EQ(b, json({{"remove", "w1"}}));
         }},
        {R"({"cmd":"fleet","op":"stats","body":{}})", "GET", "/api/fleet/stats", nullptr},
        {R"({"cmd":"fleet","op":"watches","body":{}})", "GET", "/api/watches", nullptr},
    };
    for (const auto& f : fleet) {
        run(f.request);
        json r = last_request();
        EXPECT_EQ(r["method"], f.method) << f.request;
        EXPECT_EQ(r["path"], f.path) << f.request;
        EXPECT_EQ(r["headers"]["authorization"], "Bearer " + token);
        if (f.check) {
            f.check(json::parse(r["body"].get<std::string>()));
        } else {
            EXPECT_EQ(r["body"], "") << f.request;
            EXPECT_FALSE(r["headers"].contains("content-type"));
        }
    }
}

TEST_F(Account, HostsLeaveThisPcOutByDeviceIdOnly) {
    use_token();
    svc_->portal().add_machine(EMAIL, "d-self", "desk");
    svc_->portal().add_machine(EMAIL, "d-other", "desk", json{{"version", "1.2"}});
    svc_->portal().add_machine("bob@example.com", "d-bob", "bob");
    auto ids = [&] {
        std::vector<std::string> out;
        json r = run(HOSTS);
        for (const auto& m : r["machines"]) out.push_back(m["deviceId"]);
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{"d-self", "d-other"}));
    fs::create_directories(root_ / "appdata" / "Vemto");
    std::ofstream(root_ / "appdata" / "Vemto" / "agent.json")
        << R"({"device_id":"d-self","name":"desk"})";
    EXPECT_EQ(ids(), (std::vector<std::string>{"d-other"}));
    EXPECT_EQ(run(HOSTS)["machines"][0]["version"], "1.2");

    json odd = json::parse(
        R"([{"deviceId":"d-self"},{"deviceId":7},{"name":"x"},"s",{"deviceId":"D-SELF"}])");
    EXPECT_EQ(filter_hosts(odd, "d-self"),
              json::parse(R"([{"deviceId":7},{"name":"x"},"s",{"deviceId":"D-SELF"}])"));
    EXPECT_EQ(filter_hosts(odd, ""), odd);
    EXPECT_EQ(filter_hosts(json::object(), "x"), json::array());
}

json sign_in_request(const std::string& email, const std::string& password,
                     const std::string& name) {
    return json{{"cmd", "signIn"}, {"email", email}, {"password", password}, {"name", name}};
}

TEST_F(Account, SignInEnrollsStoresTheTokenAndStartsTheAgent) {
    ::setenv("VEMTO_SERVER", "http://evil.example", 1);
    ::setenv("VEMTO_PASSWORD", "leaked", 1);
    json r = run(sign_in_request(EMAIL, PASSWORD, "Office PC").dump());
    ::unsetenv("VEMTO_SERVER");
    ::unsetenv("VEMTO_PASSWORD");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["status"]["signedIn"], true);
    EXPECT_EQ(r["status"]["email"], EMAIL);
    EXPECT_EQ(r["status"]["machineName"], "Office PC");
    EXPECT_EQ(r["status"]["enrolled"], true);
    EXPECT_EQ(read_text(root_ / "credential"), svc_->portal().token_for(EMAIL));
    EXPECT_EQ(json::parse(read_text(root_ / "appdata" / "Vemto" / "app.json")),
              json({{"email", EMAIL}, {"machine_name", "Office PC"}}));
    auto recs = wait_records(2);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["argv"], json({"enroll", "--server", settings_.origin, "--email", EMAIL,
                                     "--name", "Office PC", "--password-stdin"}));
    EXPECT_EQ(recs[0]["password"], PASSWORD);
    for (auto& [k, v] : recs[0]["env"].items()) EXPECT_FALSE(k.starts_with("VEMTO_")) << k;
    EXPECT_EQ(recs[1]["argv"], json({"run"}));

    // Signing out stops the agent, forgets the token and the names, keeps the enrollment.
    json out = run(R"({"cmd":"signOut"})");
    EXPECT_EQ(out, json({{"maydayStopping", false}, {"ok", true}}));
    EXPECT_FALSE(fs::exists(root_ / "credential"));
    json st = run(R"({"cmd":"status"})")["status"];
    EXPECT_EQ(st["signedIn"], false);
    EXPECT_EQ(st["agentRunning"], false);
    EXPECT_EQ(st["email"], "");
    EXPECT_EQ(st["enrolled"], true);
}

TEST_F(Account, AFailedLoginAfterEnrollmentIsReportedAndTheAgentStillStarts) {
    json r = run(sign_in_request(EMAIL, "wrong", "desk").dump());
    EXPECT_EQ(r["error"], "this PC was enrolled, but sign-in failed: invalid email or password");
    json st = run(R"({"cmd":"status"})")["status"];
    EXPECT_EQ(st["signedIn"], false);
    EXPECT_EQ(st["email"], EMAIL);
    EXPECT_EQ(st["enrolled"], true);
    EXPECT_EQ(st["agentRunning"], true);
    EXPECT_FALSE(fs::exists(root_ / "credential"));
    EXPECT_EQ(error_of(HOSTS), "sign in again to list your machines");
}

// The store refuses the token: the sign-in says so and unattended access stays off, also when
// it ran before the sign-in.
TEST_F(Account, ARefusedTokenLeavesUnattendedAccessOff) {
    struct Refusing : CredentialStore {
        std::optional<std::string> read() override { return std::nullopt; }
        std::expected<void, std::string> write(const std::string&) override {
            return std::unexpected(std::string("the keyring is locked"));
        }
        std::expected<void, std::string> remove() override { return {}; }
    };
    s_.store = std::make_shared<Refusing>();
    {
        std::lock_guard lock(s_.agent->mutex);
        ASSERT_TRUE(start_unattended_agent(*s_.agent));
    }
    json r = run(sign_in_request(EMAIL, PASSWORD, "desk").dump());
    EXPECT_EQ(r["error"],
              "signed in, but couldn't protect the account session: the keyring refused the "
              "session: the keyring is locked");
    json st = run(R"({"cmd":"status"})")["status"];
    EXPECT_EQ(st["agentRunning"], false);
    EXPECT_EQ(st["signedIn"], false);
}

TEST_F(Account, EnrollFailuresAndRefusedValues) {
    // Values that would read as switches start nothing.
    EXPECT_EQ(error_of(sign_in_request("-x@example.com", PASSWORD, "desk").dump()),
              "an email address can't begin with \u201c-\u201d");
    EXPECT_EQ(error_of(sign_in_request(EMAIL, PASSWORD, "--ui-smoke").dump()),
              "a computer name can't begin with \u201c-\u201d");
    EXPECT_FALSE(fs::exists(record_path()));

    // An agent that runs is stopped for the enrollment and started again though it failed.
    {
        std::lock_guard lock(s_.agent->mutex);
        ASSERT_TRUE(start_unattended_agent(*s_.agent));
    }
    wait_records(1);
    struct {
        const char* script;
        std::string error;
    } cases[] = {
        {"eprint   Error: the service refused\r\nexit 1", "the service refused"},
        {"eprint Error: login failed (HTTP 401) \u2014 check the email/password and server "
         "URL\nexit 1",
         "Wrong e-mail or password."},
        {"eprint Error: could not reach http://127.0.0.1:9: Couldn't connect to server\nexit 1",
         CANT_REACH},
        {"exit 1", "sign-in failed \u2014 check the email and password"},
        {"eprint caf\xff\nexit 2", "caf\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        ::setenv("FAKE_ENROLL_SCRIPT", c.script, 1);
        std::size_t before = read_records(record_path()).size();
        EXPECT_EQ(error_of(sign_in_request(EMAIL, PASSWORD, "desk").dump()), c.error) << c.script;
        wait_records(before + 2);  // the enroll child and the agent started again
    }
    ::unsetenv("FAKE_ENROLL_SCRIPT");
    auto recs = read_records(record_path());
    std::vector<std::string> order;
    for (const auto& r : recs) order.push_back(r["argv"][0]);
    std::vector<std::string> expected{"run"};
    for (std::size_t i = 0; i < std::size(cases); ++i)
        expected.insert(expected.end(), {"enroll", "run"});
    EXPECT_EQ(order, expected);
    {
        std::lock_guard lock(s_.agent->mutex);
        EXPECT_TRUE(agent_child_running(*s_.agent));
    }

    // An enroll child that never ends is ended at the limit.
    settings_.enroll_limit = 700ms;
    ::setenv("FAKE_ENROLL_SCRIPT", "wait 20000", 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(sign_in_request(EMAIL, PASSWORD, "desk").dump()),
              "couldn't run zr-agent: it did not finish within 1 seconds");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Account, AutostartNamesThisAppWithBlanksInItsPath) {
    struct {
        std::string path, exec;
    } values[] = {
        {"/opt/Vemto App/vemto-app", "\"/opt/Vemto App/vemto-app\""},
        {"/a\"b/$c`d\\e%f", "\"/a\\\\\"b/\\\\$c\\\\`d\\\\\\\\e%%f\""},
        {"relative/vemto-app", ""},
        {"", ""},
        {"/bad\nline", ""},
    };
    for (const auto& v : values) EXPECT_EQ(desktop_exec_value(v.path), v.exec) << v.path;

    fs::path own = "/opt/Vemto App/vemto-app";
    EXPECT_FALSE(query_autostart(own));
    ASSERT_TRUE(set_autostart(true, own));
    fs::path entry = root_ / "config" / "autostart" / "Vemto.desktop";
    EXPECT_EQ(autostart_entry_path(), entry);
    EXPECT_NE(read_text(entry).find("\nExec=\"/opt/Vemto App/vemto-app\"\n"), std::string::npos);
    EXPECT_TRUE(query_autostart(own));
    EXPECT_FALSE(query_autostart("/opt/Other/vemto-app"));  // an entry of another copy is not ours
    EXPECT_FALSE(set_autostart(true, ""));
    EXPECT_TRUE(query_autostart(own));
    ASSERT_TRUE(set_autostart(false, own));
    EXPECT_FALSE(query_autostart(own));
    EXPECT_TRUE(set_autostart(false, own));  // nothing there: still fine
}

}  // namespace
}  // namespace vemto

namespace vemto {
namespace {

// The real agent: sign-in enrolls it with the stand-in and it registers; the hosts leave it out;
// its approval questions reach the hook and the answers decide the session; once the machine is
// removed from the account its next registration is refused and the status says so.
TEST_F(Account, RealAgentFromSignInToRemoval) {
    ::setenv("VEMTO_TEST_AGENT_EXE", ZR_AGENT_BIN, 1);
    std::mutex m;
    std::vector<std::string> asked;
    std::atomic<bool> allow{false};
    s_.agent->signals.approval = [&](std::shared_ptr<AgentInput> input, const std::string& s) {
        {
            std::lock_guard lock(m);
            asked.push_back(s);
        }
        input->answer(s, allow.load());
    };
    svc_->portal().add_machine(EMAIL, "d-other", "Other PC");
    json r = run(sign_in_request(EMAIL, PASSWORD, "This PC").dump());
    ASSERT_EQ(r["ok"], true) << r.dump();
    auto reg = svc_->wait_message_type("register", 60s);
    ASSERT_TRUE(reg);
    std::string self = local_device_id();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(reg->msg["deviceId"], self);
    // Registered: the service answers before the agent reports it; the hosts list comes from the
    // service either way.
    json hosts = run(HOSTS);
    ASSERT_EQ(hosts["machines"].size(), 1u) << hosts.dump();
    EXPECT_EQ(hosts["machines"][0]["deviceId"], "d-other");

    for (bool yes : {false, true}) {
        allow = yes;
        auto viewer = zr::testing::WsClient::connect(svc_->viewer_url());
        ASSERT_TRUE(viewer);
        (*viewer)->send(json{{"t", "connect"}, {"deviceId", self}, {"requireApproval", true}});
        auto session = (*viewer)->recv_type("session", 30s);
        ASSERT_TRUE(session);
        if (yes) {
            // Allowed: the agent goes on and offers its side of the session.
            EXPECT_TRUE((*viewer)->recv_type("signal", 60s)) << "no offer after Allow";
        } else {
            auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE((*viewer)->wait_closed(20s)) << "Deny did not end the session";
            EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        }
        (*viewer)->close();
    }
    {
        std::lock_guard lock(m);
        EXPECT_EQ(asked.size(), 2u);
    }

    // Removed from the account: the agent's next registration is refused.
    EXPECT_EQ(run(R"({"cmd":"removeHost","deviceId":")" + self + R"("})"), json({{"ok", true}}));
    svc_->drop_agents();
    json st;
    for (int i = 0; i < 300; ++i) {
        st = run(R"({"cmd":"status"})")["status"];
        if (st["error"] != "") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(st["error"],
              "This PC was removed from your Vemto account. Sign in again to add it back.");
    EXPECT_EQ(st["enrolled"], false);
    EXPECT_EQ(st["agentRunning"], false);
}

}  // namespace
}  // namespace vemto
