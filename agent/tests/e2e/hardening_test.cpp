// The real agent against a hostile stand-in service: whatever arrives, it stays up, bounded and
// answering, and says what it refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>

#include "support/enrolled.hpp"

namespace zr::test {
namespace {

using namespace std::chrono_literals;

// An rpc the agent answers at once; true when the answer came within `timeout`.
bool answers_rpc(RunningAgent& a, const std::string& id, std::chrono::milliseconds timeout = 10s) {
    size_t from = a.svc->agent_message_count();
    a.svc->send_to_agent(a.device, {{"t", "rpc"}, {"id", id}, {"op", "no-such-op"}});
    return a.svc
        ->wait_agent_message(
            [&](const testing::AgentMessage& m) {
                return m.msg.is_object() && m.msg.value("t", "") == "rpc-result" &&
                       m.msg.value("id", "") == id;
            },
            timeout, from)
        .has_value();
}

bool sent_bye(RunningAgent& a, const std::string& session,
              std::chrono::milliseconds timeout = 10s) {
    return a.svc
        ->wait_agent_message(
            [&](const testing::AgentMessage& m) {
                return m.msg.is_object() && m.msg.value("t", "") == "bye" &&
                       m.msg.value("session", "") == session;
            },
            timeout)
        .has_value();
}

// A figure of /proc/PID/status ("Threads", "VmRSS" in kB); -1 when missing.
long status_figure(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

long thread_count(pid_t pid) {
    return status_figure(pid, "Threads");
}

json incoming(const std::string& session, json extra = json::object()) {
    json m = {{"t", "incoming"}, {"session", session}, {"capabilities", {"view", "unattended"}}};
    m.update(extra);
    return m;
}

size_t count_lines(const Process& p, const std::string& needle) {
    size_t n = 0;
    for (auto& l : p.out_lines())
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

// Waits for `n` lines holding `needle`; returns those seen.
std::vector<std::string> wait_lines(Process& p, const std::string& needle, size_t n,
                                    std::chrono::milliseconds timeout = 20s) {
    std::vector<std::string> got;
    size_t from = 0;
    while (got.size() < n) {
        auto l = p.wait_line_containing(needle, timeout, Stream::out, from);
        if (!l) break;
        auto lines = p.out_lines();
        from =
            static_cast<size_t>(std::find(lines.begin() + from, lines.end(), *l) - lines.begin()) +
            1;
        got.push_back(*l);
    }
    return got;
}

std::string nested(size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

std::string deep_objects(size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(depth, '}');
    return s;
}

TEST(Hardening, DeeplyNestedServiceMessagesAreRefusedNotFatal) {
    RunningAgent a;
    ASSERT_TRUE(a.agent->wait_line_containing("registered, online", 10s));
    const std::string arrays = nested(200'000, '[', ']');
    const std::string objects = deep_objects(70'000);
    const std::string frames[] = {
        R"({"t":"signal","session":"s1","data":)" + objects + "}",
        R"({"t":"rpc","id":"deep","op":"no-such-op","args":)" + arrays + "}",
        R"({"t":"registered","deviceId":"d","scopes":)" + arrays + "}",
        R"({"t":"incoming","session":"s2","capabilities":)" + objects + "}",
        R"({"t":"incoming","session":"s3","scopes":)" + arrays + "}",
        R"({"t":"incoming","session":"s4","iceServers":)" + arrays + "}",
    };
    auto conn = a.svc->agent_connections().back().connection;
    for (const auto& f : frames) {
        size_t from = a.agent->out_lines().size();
        ASSERT_TRUE(a.svc->send_raw(conn, f));
        EXPECT_TRUE(
            a.agent->wait_line_containing("nested deeper than 64 levels", 10s, Stream::out, from))
            << f.substr(0, 60);
    }
    EXPECT_FALSE(a.agent->wait_exit(0ms).has_value()) << a.agent->err();
    EXPECT_TRUE(answers_rpc(a, "after-deep"));
    // 64 levels still pass.
    a.svc->send_to_agent(a.device, {{"t", "rpc"},
                                    {"id", "d64"},
                                    {"op", "no-such-op"},
                                    {"args", json::parse(nested(63, '[', ']'))}});
    EXPECT_TRUE(a.svc->wait_agent_message(
        [](const testing::AgentMessage& m) {
            return m.msg.is_object() && m.msg.value("id", "") == "d64";
        },
        10s));
}

TEST(Hardening, SessionRequestsBeyondTheCapAreRefusedAndApprovalsWaitBesideThePump) {
    RunningAgent a(RunningAgent::Env{{"ZR_REQUIRE_APPROVAL", "1"}});
    ASSERT_TRUE(a.agent->wait_line_containing("registered, online", 10s));
    ASSERT_TRUE(answers_rpc(a, "warm"));
    long threads_before = thread_count(a.agent->pid());

    // A thousand screen requests: eight wait for the local user, the rest are refused at once,
    // and an rpc sent right behind them is still answered (the figure is printed, not timed).
    constexpr size_t REQUESTS = 1000;
    for (size_t i = 0; i < REQUESTS; ++i)
        a.svc->send_to_agent(a.device, incoming("screen-" + std::to_string(i)));
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(answers_rpc(a, "behind-requests", 60s));
    std::cout << "rpc answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - sent)
                     .count()
              << " ms after " << REQUESTS << " session requests" << std::endl;
    auto asked = wait_lines(*a.agent, "ZR_APPROVAL_REQUEST screen-", 8);
    ASSERT_EQ(asked.size(), 8u) << a.agent->out();
    EXPECT_EQ(wait_lines(*a.agent, "are already live or starting", REQUESTS - 8, 60s).size(),
              REQUESTS - 8);
    std::string waiting = asked[3].substr(std::string("ZR_APPROVAL_REQUEST ").size());
    // Files sessions have places of their own.
    a.svc->send_to_agent(a.device,
                         incoming("files-0", {{"mode", "files"}, {"capabilities", {"files"}}}));
    EXPECT_TRUE(a.agent->wait_line(
        [](const std::string& l) { return l == "ZR_APPROVAL_REQUEST files-0"; }, 10s));

    // Monitors that do not exist get no pipeline and no thread.
    for (int i = 0; i < 300; ++i)
        a.svc->send_to_agent(a.device,
                             incoming("mon-" + std::to_string(i), {{"monitor", 100 + i}}));
    sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(answers_rpc(a, "behind-monitors", 60s));
    std::cout << "rpc answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - sent)
                     .count()
              << " ms after 300 requests for absent monitors" << std::endl;
    EXPECT_EQ(wait_lines(*a.agent, "is not present; refusing", 300, 30s).size(), 300u);

    // The waits run beside the message pump: an rpc is answered and a viewer that left is not
    // asked for any longer.
    EXPECT_TRUE(answers_rpc(a, "while-waiting", 5s));
    a.svc->send_to_agent(a.device,
                         {{"t", "peer-gone"}, {"session", waiting}, {"reason", "viewer left"}});
    EXPECT_TRUE(sent_bye(a, waiting, 5s)) << a.agent->out();
    long threads_after = thread_count(a.agent->pid());
    EXPECT_LT(threads_after, threads_before + 20) << threads_before << " -> " << threads_after;
    // The freed place takes a new request.
    a.svc->send_to_agent(a.device, incoming("screen-new"));
    EXPECT_TRUE(a.agent->wait_line(
        [](const std::string& l) { return l == "ZR_APPROVAL_REQUEST screen-new"; }, 10s));
}

// A flood of sessions that all end: 200 requests (8 start, the rest are refused at the cap),
// then the service says each viewer has gone. Ending the sessions must not hold the runtime: an
// rpc right behind the flood is answered at once, every time.
TEST(Hardening, AnRpcBehindAFloodOfEndingSessionsIsAnsweredAtOnce) {
    RunningAgent a;
    ASSERT_TRUE(a.agent->wait_line_containing("registered, online", 10s));
    ASSERT_TRUE(answers_rpc(a, "warm"));
    constexpr int RUNS = 20, REQUESTS = 200;
    std::vector<long> ms;
    for (int run = 0; run < RUNS; ++run) {
        std::string prefix = "flood-" + std::to_string(run) + "-";
        size_t from = a.svc->agent_message_count();
        for (int i = 0; i < REQUESTS; ++i)
            a.svc->send_to_agent(a.device, incoming(prefix + std::to_string(i)));
        // The eight that started have sent their offers.
        for (int n = 0; n < 8; ++n)
            ASSERT_TRUE(a.svc->wait_agent_message(
                [&](const testing::AgentMessage& m) {
                    return m.msg.value("t", "") == "signal" &&
                           m.msg.value("session", "") == prefix + std::to_string(n) &&
                           m.msg["data"].value("kind", "") == "offer";
                },
                60s, from))
                << "run " << run << " session " << n << "\n"
                << a.agent->out();
        for (int i = 0; i < REQUESTS; ++i)
            a.svc->send_to_agent(a.device, {{"t", "peer-gone"},
                                            {"session", prefix + std::to_string(i)},
                                            {"reason", "viewer left"}});
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(answers_rpc(a, "behind-flood-" + std::to_string(run), 30s)) << "run " << run;
        ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - sent)
                         .count());
        std::cout << "run " << run << ": rpc answered " << ms.back() << " ms after the flood"
                  << std::endl;
        // The next run's eight sessions start only once these have left their places.
    }
    std::cout << "rpc answered after each flood (ms):";
    for (auto m : ms) std::cout << " " << m;
    std::cout << std::endl;
    for (int run = 0; run < RUNS; ++run) EXPECT_LT(ms[run], 1000) << "run " << run;
}

// Bursts of large service messages leave no lasting weight: a 20 MB message is read (the cap is
// 32 MiB), thirty of about 10 MB are handled (one long text or many small values each), three of
// 100 MB are refused (each starts the connection over), and resident memory comes back within
// 20 MB of where it started.
TEST(Hardening, MemoryComesBackAfterBurstsOfLargeMessages) {
    RunningAgent a;
    ASSERT_TRUE(a.agent->wait_line_containing("registered, online", 10s));
    ASSERT_TRUE(a.agent->wait_line_containing("media stack ready", 30s));
    ASSERT_TRUE(answers_rpc(a, "warm"));
    std::this_thread::sleep_for(2s);  // start-up's own allocations settle
    long start = status_figure(a.agent->pid(), "VmRSS");

    a.svc->send_to_agent(a.device, {{"t", "error"}, {"message", std::string(20'000'000, 'm')}});
    ASSERT_TRUE(a.agent->wait_line_containing("(19991822 bytes cut)", 30s)) << a.agent->out();
    const std::string ten_mb(10'000'000, 'x');
    // Many small values are many small blocks, as a long listing or batch would be.
    json small = json::array();
    for (int i = 0; i < 600'000; ++i) small.push_back("item " + std::to_string(i));
    for (int i = 0; i < 30; ++i)
        a.svc->send_to_agent(a.device, i % 3 == 0 ? json{{"t", "error"}, {"message", ten_mb}}
                                       : i % 3 == 1
                                           ? json{{"t", "no-such-message"}, {"pad", ten_mb}}
                                           : json{{"t", "no-such-message"}, {"items", small}});
    ASSERT_TRUE(answers_rpc(a, "after-tens", 60s));
    long peak = status_figure(a.agent->pid(), "VmRSS");
    for (int i = 0; i < 3; ++i) {
        size_t mark = a.agent->out_lines().size();
        size_t from = a.svc->agent_message_count();
        a.svc->send_to_agent(a.device,
                             {{"t", "no-such-message"}, {"pad", std::string(100'000'000, 'y')}});
        ASSERT_TRUE(a.agent->wait_line_containing("refusing a service message over 32 MiB", 30s,
                                                  Stream::out, mark))
            << a.agent->out();
        ASSERT_TRUE(a.svc->wait_message_type("register", 30s, from));
    }
    ASSERT_TRUE(answers_rpc(a, "after-hundreds", 30s));
    // The agent hands memory back a few seconds after a burst goes quiet; a loaded machine may
    // take longer, a leak never does.
    const auto quiet = std::chrono::steady_clock::now();
    long end = status_figure(a.agent->pid(), "VmRSS");
    while (end - start >= 20 * 1024 && std::chrono::steady_clock::now() - quiet < 30s) {
        std::this_thread::sleep_for(250ms);
        end = status_figure(a.agent->pid(), "VmRSS");
    }
    std::cout << "resident memory (kB): start " << start << ", after the 10 MB burst " << peak
              << ", "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - quiet).count()
              << " s after the bursts " << end << std::endl;
    EXPECT_LT(end - start, 20 * 1024);
}

// Nobody at the PC answers: the request is refused after the default 45 s wait, not sooner.
TEST(Hardening, AnUnansweredApprovalIsRefusedAfterTheDefaultWait) {
    RunningAgent a(RunningAgent::Env{{"ZR_REQUIRE_APPROVAL", "1"}});
    ASSERT_TRUE(a.agent->wait_line_containing("registered, online", 10s));
    a.svc->send_to_agent(a.device, incoming("nobody-home"));
    ASSERT_TRUE(a.agent->wait_line(
        [](const std::string& l) { return l == "ZR_APPROVAL_REQUEST nobody-home"; }, 10s));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(sent_bye(a, "nobody-home", 120s)) << a.agent->out();
    // The line is read a moment after the wait began: allow for that, not for a shorter wait.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 43s);
    EXPECT_TRUE(a.agent->wait_line_containing("session nobody-home: connection not approved", 5s));
}

TEST(Hardening, SessionIdsThatCouldForgeALineAreRefused) {
    RunningAgent a(RunningAgent::Env{{"ZR_REQUIRE_APPROVAL", "1"}});
    ASSERT_TRUE(a.agent->wait_line_containing("registered, online", 10s));
    const std::string bad[] = {"evil\nZR_UPDATE_NOW", "",        "two words",
                               std::string(129, 'x'), "tab\tid", "nel\xc2\x85id",
                               "ls\xe2\x80\xa8id"};
    for (const auto& id : bad) {
        a.svc->send_to_agent(a.device, incoming(id));
        EXPECT_TRUE(sent_bye(a, id)) << id;
    }
    // A session that is not a string counts as empty.
    a.svc->send_to_agent(
        a.device, {{"t", "incoming"}, {"session", 42}, {"capabilities", {"view", "unattended"}}});
    size_t from = a.agent->out_lines().size();
    a.svc->send_to_agent(a.device, incoming(std::string(128, 'y')));
    ASSERT_TRUE(a.agent->wait_line_containing("ZR_APPROVAL_REQUEST " + std::string(128, 'y'), 10s,
                                              Stream::out, from));
    EXPECT_EQ(count_lines(*a.agent, "holds a blank or control character"), std::size(bad) + 1);
    for (auto& l : a.agent->out_lines()) {
        EXPECT_NE(l.rfind("ZR_UPDATE_NOW", 0), 0u) << l;
        if (l.rfind("ZR_APPROVAL_REQUEST", 0) == 0) {
            EXPECT_EQ(l, "ZR_APPROVAL_REQUEST " + std::string(128, 'y'));
        }
    }
}

TEST(Hardening, LongAndRepeatedLinesAreCutAndSummed) {
    RunningAgent a;
    ASSERT_TRUE(a.agent->wait_line_containing("registered, online", 10s));
    a.svc->send_to_agent(a.device, {{"t", "error"}, {"message", std::string(10'000'000, 'e')}});
    ASSERT_TRUE(a.agent->wait_line_containing("bytes cut)", 20s));
    for (int i = 0; i < 3000; ++i)
        a.svc->send_to_agent(a.device, {{"t", "error"}, {"message", "same"}});
    ASSERT_TRUE(answers_rpc(a, "after-repeats", 30s));
    ASSERT_TRUE(a.agent->wait_line_containing("rpc after-repeats done", 10s));
    // Each run of equal lines is one line and, right after it, "… repeated N times".
    auto lines = a.agent->out_lines();
    size_t written = 0, represented = 0;
    const std::string note = "ERROR zr_agent: \xe2\x80\xa6 repeated ";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("server error: same") == std::string::npos) continue;
        ++written;
        ++represented;
        if (i + 1 < lines.size() && lines[i + 1].find(note) != std::string::npos) {
            auto count = lines[i + 1].substr(lines[i + 1].find(note) + note.size());
            represented += count == "once" ? 1 : std::stoul(count);
        }
    }
    EXPECT_EQ(represented, 3000u);
    EXPECT_LE(written, 5u);

    // Two equal lines: the note says "once". An equal line after a quiet second is written
    // again rather than counted into a run nobody sees any longer.
    size_t mark = a.agent->out_lines().size();
    for (int i = 0; i < 2; ++i)
        a.svc->send_to_agent(a.device, {{"t", "error"}, {"message", "twice"}});
    ASSERT_TRUE(a.agent->wait_line_containing("ERROR zr_agent: \xe2\x80\xa6 repeated once", 10s,
                                              Stream::out, mark))
        << a.agent->out();
    std::this_thread::sleep_for(1500ms);  // the fold's window is a span of time
    a.svc->send_to_agent(a.device, {{"t", "error"}, {"message", "twice"}});
    ASSERT_TRUE(answers_rpc(a, "after-twice", 10s));
    ASSERT_TRUE(a.agent->wait_line_containing("rpc after-twice done", 10s, Stream::out, mark));
    size_t twice = 0;
    auto later = a.agent->out_lines();
    for (size_t i = mark; i < later.size(); ++i)
        twice += later[i].find("server error: twice") != std::string::npos;
    EXPECT_EQ(twice, 2u) << a.agent->out();
    std::string log = read_file(a.home.data_dir() / "agent.log");
    EXPECT_LT(log.size(), 200'000u);
    for (auto& l : a.agent->out_lines()) EXPECT_LT(l.size(), 9'000u);
    EXPECT_NE(log.find("(9991822 bytes cut)"), std::string::npos);
}

// The agent writes into a pipe that the test stops reading, then reads again.
TEST(Hardening, AReaderThatStopsReadingCostsLogLinesNotAnswers) {
    auto svc = service_with_account();
    TestHome home;
    enroll_home(*svc, home);
    auto fifo = home.tmp() / "out";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec \"$0\" run > \"$1\"", agent_bin(), fifo.string()};
    o.env = home.env();
    o.stdin_pipe = true;
    Process agent(o);
    ASSERT_TRUE(svc->wait_message_type("register", 20s));
    std::string device = svc->devices().back().first;
    // Far more than a pipe and the writer's queue hold.
    for (int i = 0; i < 600; ++i)
        svc->send_to_agent(
            device, {{"t", "error"}, {"message", std::to_string(i) + std::string(4000, 'x')}});
    size_t from = svc->agent_message_count();
    svc->send_to_agent(device, {{"t", "rpc"}, {"id", "stalled"}, {"op", "no-such-op"}});
    EXPECT_TRUE(svc->wait_agent_message(
        [](const testing::AgentMessage& m) {
            return m.msg.is_object() && m.msg.value("id", "") == "stalled";
        },
        10s, from));
    // Reading again brings the count of what was left out.
    std::string got;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (got.find("log lines were not written here") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        pollfd p{rd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(rd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    ::close(rd);
    EXPECT_NE(got.find("log lines were not written here"), std::string::npos) << got.size();
    EXPECT_NE(read_file(home.data_dir() / "agent.log").find("server error: 599"),
              std::string::npos);
}

TEST(Hardening, RemoteCandidatesBeforeTheAnswerAreBounded) {
    RunningAgent a;
    ASSERT_TRUE(a.agent->wait_line_containing("registered, online", 10s));
    a.svc->send_to_agent(a.device, incoming("cand-1"));
    ASSERT_TRUE(a.svc->wait_message_type("signal", 20s));  // the offer; no answer follows
    ASSERT_TRUE(answers_rpc(a, "settled"));
    long rss_before = status_figure(a.agent->pid(), "VmRSS");
    json big = {{"t", "signal"},
                {"session", "cand-1"},
                {"data", {{"kind", "ice"}, {"candidate", std::string(1 << 20, 'c')}}}};
    for (int i = 0; i < 300; ++i) a.svc->send_to_agent(a.device, big);
    for (int i = 0; i < 1000; ++i)
        a.svc->send_to_agent(a.device,
                             {{"t", "signal"},
                              {"session", "cand-1"},
                              {"data",
                               {{"kind", "ice"},
                                {"sdpMLineIndex", 0},
                                {"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 " +
                                                  std::to_string(10000 + i) + " typ host"}}}});
    ASSERT_TRUE(answers_rpc(a, "after-candidates", 60s));
    EXPECT_TRUE(
        a.agent->wait_line_containing("dropping a remote ICE candidate of 1048576 bytes", 10s));
    EXPECT_TRUE(a.agent->wait_line_containing("128 wait for the answer already", 10s));
    // Kept, the 300 MiB would show; what the allocator keeps of messages read and dropped is
    // well below that.
    long grew = status_figure(a.agent->pid(), "VmRSS") - rss_before;
    EXPECT_LT(grew, 200'000) << "kB";
}

TEST(Hardening, StopSignalsEndEverySessionByItsSteps) {
    for (int sig : {SIGTERM, SIGINT}) {
        RunningAgent a(RunningAgent::Env{{"ZR_LOCK_ON_DISCONNECT", "1"}});
        auto v = a.join(json::array({"view", "unattended"}));
        ASSERT_TRUE(v);
        ASSERT_TRUE(v->wait(connected, 20s)) << a.agent->out();
        a.agent->signal(sig);
        EXPECT_EQ(a.agent->wait_exit(20s), 0) << a.agent->out();
        EXPECT_TRUE(v->wait(
            [](const testing::ViewerRecord& r) {
                for (auto& m : r.service_messages)
                    if (m.is_object() && m.value("t", "") == "bye") return true;
                return false;
            },
            10s));
        EXPECT_NE(a.receipt().find("They viewed the screen"), std::string::npos) << a.receipt();
        // The stand-in loginctl may still be writing its record when the agent has gone.
        auto locked = [&] {
            for (auto& c : a.home.stand_in_calls())
                if (c == std::vector<std::string>{"loginctl", "lock-session"}) return true;
            return false;
        };
        for (int i = 0; i < 100 && !locked(); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(locked()) << a.agent->out();
    }
}

TEST(Hardening, AFilesSessionWhoseViewerNeverConnectsEnds) {
    RunningAgent a(RunningAgent::Env{{"ZR_TEST_CONNECT_WAIT_MS", "1500"}});
    ASSERT_TRUE(a.agent->wait_line_containing("registered, online", 10s));
    a.svc->send_to_agent(
        a.device,
        incoming("files-alone", {{"mode", "files"}, {"capabilities", {"files", "unattended"}}}));
    ASSERT_TRUE(a.svc->wait_message_type("signal", 20s));  // the offer, which nobody answers
    EXPECT_TRUE(a.agent->wait_line_containing("session files-al: viewer never connected", 30s))
        << a.agent->out();
    EXPECT_TRUE(
        a.agent->wait_line_containing("session files-al: peer connection state -> closed", 10s));
}

TEST(Hardening, EnrollReadsAtMostAMebibyteOfReply) {
    auto svc = service_with_account();
    svc->set_login_override(
        200, R"({"deviceId":"d","key":"k","pad":")" + std::string(4 << 20, 'p') + "\"}");
    TestHome home;
    auto p = spawn_agent(home, {"enroll", "--server", svc->http_url(), "--email", "e"},
                         {{"VEMTO_PASSWORD", "p"}});
    EXPECT_EQ(p->wait_finished(60s), 1);
    EXPECT_EQ(
        p->err().rfind(
            "Error: the login reply from " + svc->http_url() + " is larger than 1048576 bytes", 0),
        0u)
        << p->err();
}

TEST(Hardening, LogAndReceiptArePrivateAndNeverFollowALink) {
    {
        RunningAgent a;
        auto v = a.join(json::array({"view", "unattended"}));
        ASSERT_TRUE(v);
        ASSERT_TRUE(v->wait(connected, 20s)) << a.agent->out();
        v->leave();
        ASSERT_TRUE(a.agent->wait_line_containing("peer gone: " + v->session(), 10s));
        auto receipt = a.home.home() / "Documents" / std::string(RECEIPT_FILE_NAME);
        for (int i = 0; i < 200 && !std::filesystem::exists(receipt); ++i)
            std::this_thread::sleep_for(50ms);
        struct stat st {};
        ASSERT_EQ(::stat(receipt.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat((a.home.data_dir() / "agent.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // A link where agent.log belongs is not written through.
    TestHome home;
    std::filesystem::create_directories(home.data_dir());
    auto target = home.tmp() / "elsewhere";
    std::filesystem::create_directories(home.tmp());
    std::filesystem::create_symlink(target, home.data_dir() / "agent.log");
    auto p = spawn_agent(home, {"run"});
    EXPECT_EQ(p->wait_finished(30s), 1);
    EXPECT_NE(p->err().find("failed to initialise the log file"), std::string::npos) << p->err();
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(Hardening, TurnCredentialsNeverReachTheLog) {
    RunningAgent a(
        RunningAgent::Env{{"SPDLOG_LEVEL", "zr_agent=info,webrtc=debug,webrtc::ice=debug"}});
    ASSERT_TRUE(a.agent->wait_line_containing("registered, online", 10s));
    json servers = json::array({{{"urls", "turn:127.0.0.1:3478?transport=udp"},
                                 {"username", "tu5er"},
                                 {"credential", "s3cr3t-pw"}}});
    a.svc->send_to_agent(a.device, incoming("turn-1", {{"iceServers", servers}}));
    ASSERT_TRUE(a.svc->wait_message_type("signal", 20s));
    ASSERT_TRUE(a.agent->wait_line_containing("***@127.0.0.1", 10s)) << a.agent->out();
    a.svc->send_to_agent(a.device, {{"t", "peer-gone"}, {"session", "turn-1"}});
    ASSERT_TRUE(a.agent->wait_line_containing("peer gone: turn-1", 10s));
    EXPECT_EQ(a.agent->out().find("s3cr3t-pw"), std::string::npos);
    EXPECT_EQ(read_file(a.home.data_dir() / "agent.log").find("s3cr3t-pw"), std::string::npos);
}

}  // namespace
}  // namespace zr::test
