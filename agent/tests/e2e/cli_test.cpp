// The command line of the real zr-agent: exit statuses, texts, and what reaches agent.log.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "support/harness.hpp"
#include "util/build_info.hpp"
#include "util/json.hpp"

namespace zr::test {
namespace {

const std::string COMMIT = zr::git_commit();

struct Finished {
    int status;
    std::string out, err;
};

Finished run_agent(const TestHome& home, std::vector<std::string> args,
                   std::map<std::string, std::optional<std::string>> env = {}) {
    auto p = spawn_agent(home, std::move(args), std::move(env));
    auto status = p->wait_finished(30s);
    EXPECT_TRUE(status.has_value()) << "agent did not end";
    return {status.value_or(-1), p->out(), p->err()};
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

bool is_log_line(const std::string& line) {
    static const std::regex re(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) [^ ]+: .*)");
    return std::regex_match(line, re);
}

TEST(AgentCli, VersionLine) {
    TestHome home;
    for (const char* word : {"-V", "--version", "version"}) {
        auto r = run_agent(home, {word, "ignored"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "zr-agent unknown (build unknown, commit " + COMMIT + ")\n");
        EXPECT_EQ(r.err, "");
    }
    auto r = run_agent(home, {"-V"}, {{"ZR_APP_VERSION", "1.2.3"}, {"ZR_APP_BUILD", "77"}});
    EXPECT_EQ(r.out, "zr-agent 1.2.3 (build 77, commit " + COMMIT + ")\n");
    r = run_agent(home, {"version"}, {{"ZR_APP_VERSION", ""}, {"ZR_APP_BUILD", "b"}});
    EXPECT_EQ(r.out, "zr-agent unknown (build b, commit " + COMMIT + ")\n");
    EXPECT_EQ(COMMIT.size(), 12u);
    // Answered before logging: no data folder, no agent.log.
    EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
}

TEST(AgentCli, HelpPrintsTheUsage) {
    TestHome home;
    for (const char* word : {"-h", "--help"}) {
        auto r = run_agent(home, {word, "run"});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_TRUE(r.out.starts_with("usage: zr-agent [command]\n")) << r.out;
        for (const char* cmd : {"  run ", "  enroll --server URL", "  mayday --url", "  fleet "})
            EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd;
        EXPECT_EQ(r.err, "");
    }
    // Answered before logging, like the version.
    EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
}

TEST(AgentCli, SetresEndsWithStatusOneSilently) {
    TestHome home;
    auto r = run_agent(home, {"setres", "0", "1920", "1080"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "agent.log"));
}

TEST(AgentCli, UnknownCommandWords) {
    TestHome home;
    for (const char* word : {"RUN", "", "-help", "run=1"}) {
        auto r = run_agent(home, {word, "more"});
        EXPECT_EQ(r.status, 2) << word;
        EXPECT_EQ(r.err,
                  "unknown command '" + std::string(word) + "'. use: run | mayday | enroll\n");
        // Logging started first: the banner is the one line on standard output.
        ASSERT_EQ(split(r.out).size(), 1u) << r.out;
    }
    std::string log = read_file(home.data_dir() / "agent.log");
    EXPECT_NE(log.find("=== zr-agent version unknown (build unknown, commit " + COMMIT + ")"),
              std::string::npos);
}

TEST(AgentCli, RunWithoutConfig) {
    TestHome home;
    for (auto args : {std::vector<std::string>{"run"}, std::vector<std::string>{}}) {
        auto r = run_agent(home, args);
        EXPECT_EQ(r.status, 1);
        std::string path = (home.data_dir() / "agent.json").string();
        // The Part's report, then one line on what to do.
        EXPECT_EQ(r.err, "Error: no agent config at " + path +
                             ": No such file or directory\n"
                             "This PC is not enrolled yet: run \"zr-agent enroll --server URL "
                             "--email EMAIL --password-stdin\" first (the password is read from "
                             "standard input).\n");
        EXPECT_EQ(r.err.find("Caused by:"), std::string::npos);
    }
    std::string log = read_file(home.data_dir() / "agent.log");
    auto lines = split(log);
    ASSERT_EQ(lines.size(), 2u) << log;  // two runs, one banner each, in order
    for (const auto& l : lines) {
        EXPECT_TRUE(is_log_line(l)) << l;
        EXPECT_NE(l.find(" INFO zr_agent: === zr-agent version unknown"), std::string::npos);
        EXPECT_TRUE(l.ends_with(") starting (pid " + l.substr(l.rfind(' ', l.size() - 5) + 1)));
    }
    EXPECT_LT(lines[0], lines[1]);
    // A config that is there but unreadable is no matter of enrolling.
    {
        std::ofstream f(home.data_dir() / "agent.json");
        f << "{";
    }
    auto broken = run_agent(home, {"run"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(broken.err.starts_with("Error: ")) << broken.err;
    EXPECT_EQ(broken.err.find("not enrolled"), std::string::npos) << broken.err;
}

TEST(AgentCli, RunSetUpWithConfig) {
    TestHome home;
    std::filesystem::create_directories(home.data_dir());
    {
        std::ofstream f(home.data_dir() / "agent.json");
        f << R"({"signaling_url":"ws://127.0.0.1:9/ws","device_id":"dev-7","key":"k","name":"Desk\nZR_APPROVE x"})";
    }
    auto p = spawn_agent(home, {"run", "-V"},
                         {{"ZR_REQUIRE_APPROVAL", "1"}, {"ZR_APP_VERSION", "1.2.3"}});
    auto online = p->wait_line_containing("agent online:", 30s);
    ASSERT_TRUE(online) << p->out() << p->err();
    EXPECT_TRUE(online->ends_with(R"( INFO zr_agent: agent online: Desk\nZR_APPROVE x (dev-7))"))
        << *online;
    EXPECT_TRUE(
        p->wait_line_containing("connection approval forced on by ZR_REQUIRE_APPROVAL", 30s));
    // No line on standard output can look like a bridge line.
    for (const auto& l : p->out_lines()) EXPECT_TRUE(is_log_line(l)) << l;
    auto banner = p->out_lines().front();
    EXPECT_NE(banner.find("=== zr-agent 1.2.3 (build unknown, commit " + COMMIT +
                          ") starting (pid " + std::to_string(p->pid()) + ") ==="),
              std::string::npos)
        << banner;
}

TEST(AgentCli, ApprovalNotForcedUnlessExactlyOne) {
    TestHome home;
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "agent.json") << R"(["ws://127.0.0.1:9/ws","d","k"])";
    auto p = spawn_agent(home, {}, {{"ZR_REQUIRE_APPROVAL", "1 "}});
    ASSERT_TRUE(p->wait_line_containing("agent online:  (d)", 30s)) << p->out() << p->err();
    p->kill();
    p->wait_finished(10s);
    EXPECT_EQ(p->out().find("connection approval forced"), std::string::npos);
}

// "fleet" runs the status query; an argument that is not JSON counts as no arguments (the listing
// of the home folder); JSON arguments reach the operation, unknown keys ignored.
TEST(AgentCli, FleetArguments) {
    TestHome home;
    std::filesystem::create_directories(home.home() / "in-home");
    std::filesystem::create_directories(home.tmp() / "listed");
    std::ofstream(home.tmp() / "listed" / "marker.txt") << "hi";
    const std::string listed = (home.tmp() / "listed").string();
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const json&)> effect;
        const char* what;
    };
    auto names = [](const json& r) {
        std::set<std::string> out;
        for (const auto& i : r.value("items", json::array())) out.insert(i.value("name", ""));
        return out;
    };
    const std::vector<Case> cases = {
        {{"fleet"},
         [](const json& r) { return r.contains("disk") && r.contains("uptimeSecs"); },
         "the status"},
        {{"fleet", "ls", "not json"},
         [&](const json& r) {
             return names(r).contains("in-home") && r.value("path", "") == home.home().string();
         },
         "the home folder"},
        {{"fleet", "ls", json{{"path", listed}, {"a", 1}}.dump()},
         [&](const json& r) {
             return names(r) == std::set<std::string>{"marker.txt"} &&
                    r.value("path", "") == listed;
         },
         "the folder asked for"},
    };
    for (const auto& c : cases) {
        auto p = spawn_agent(home, c.args);
        ASSERT_TRUE(p->wait_finished(30s));
        // The reply is printed as indented JSON after the log lines, then the time on standard
        // error.
        const std::string out = p->out();
        const size_t at = out.find("\n{\n");
        ASSERT_NE(at, std::string::npos) << out;
        auto reply = json::parse(out.substr(at + 1), nullptr, false);
        ASSERT_FALSE(reply.is_discarded()) << out;
        EXPECT_TRUE(c.effect(reply)) << c.what << ": " << reply.dump(2);
        EXPECT_TRUE(p->wait_line(
            [](const std::string& l) { return std::regex_match(l, std::regex(R"(\(\d+ ms\))")); },
            1s, Stream::err))
            << p->err();
    }
}

// The numbers reach the test itself: its report covers the seconds asked for (6 when the
// number is not valid), and the monitor index reaches the capture unnarrowed.
TEST(AgentCli, StreamTestNumbers) {
    TestHome home;
    struct Case {
        std::vector<std::string> args;
        std::string seconds;  // the report's "in {}s"
        std::string capture;  // a line of the capture for that monitor
    };
    const std::vector<Case> cases = {
        {{"stream-test", "-5", "x"}, "6.", "capturing display 0 at "},
        {{"stream-test", "+1", "+2"},
         "1.",
         "requested display 2 is outside the current display list"},
        {{"stream-test", "1", "4294967296"},
         "1.",
         "requested display 4294967296 is outside the current display list"},
    };
    for (const auto& c : cases) {
        auto r = run_agent(home, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(frames \d+ in (\d+\.)\ds)")))
            << r.out;
        EXPECT_EQ(m[1], c.seconds) << r.out;
        EXPECT_NE(r.out.find(c.capture), std::string::npos) << r.out;
    }
}

TEST(AgentCli, LogFilterFromTheEnvironment) {
    TestHome home;
    // Only warnings for the agent: the banner (info) is not logged.
    auto r = run_agent(home, {"RUN"}, {{"SPDLOG_LEVEL", "zr_agent=warn,nonsense"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("nonsense"), std::string::npos);  // the skipped directive is named
    EXPECT_EQ(read_file(home.data_dir() / "agent.log"), "");
    // Debug lines of the agent are on by default, in both outputs.
    auto p = spawn_agent(home, {"stream-test", "1"}, {{"NO_COLOR", std::nullopt}});
    ASSERT_TRUE(p->wait_line_containing("DEBUG zr_agent: stream-test: 1 s", 30s));
    p->wait_finished(30s);
    EXPECT_NE(read_file(home.data_dir() / "agent.log").find("DEBUG zr_agent: stream-test: 1 s"),
              std::string::npos);
    EXPECT_EQ(p->out().find('\x1b'), std::string::npos);
}

// The check commands as they run on this machine: the software encoder's frames, the display
// list of the test screen, and the hardware probe, which finds no encoder here and says so with
// its own status.
TEST(AgentCli, CheckCommands) {
    TestHome home;
    auto st = run_agent(home, {"selftest"});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.out.find("frame 0: "), std::string::npos) << st.out;
    EXPECT_NE(st.out.find("first8=[00, 00, 00, 01"), std::string::npos) << st.out;

    auto d = run_agent(home, {"displays"});
    EXPECT_EQ(d.status, 0) << d.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(
        d.out, m, std::regex(R"(\[0\] .+ \(id \d+\) current \d+x\d+\n    modes: \n)")))
        << d.out;

    auto mf = run_agent(home, {"mfprobe"});
    EXPECT_EQ(mf.status, 2);
    EXPECT_NE(mf.out.find("mfprobe pid "), std::string::npos) << mf.out;
    EXPECT_NE(mf.out.find("ABSENT "), std::string::npos) << mf.out;

    auto sv = run_agent(home, {"screenview"});
    EXPECT_EQ(sv.status, 0);
    EXPECT_EQ(sv.err, "");
}

}  // namespace
}  // namespace zr::test
