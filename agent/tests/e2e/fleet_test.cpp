// Fleet operations through the real binary: `zr-agent fleet <op> '<json>'` for the arguments,
// replies and error texts of every operation, and the at-most-once rule across kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <variant>

#include "e2e/x11_active_window.hpp"
#include "support/harness.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace zr::test {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

const json KEY_REQUIRED{{"error", "idempotencyKey is required for remote side effects"}};
const json UNCERTAIN{{"completionUncertain", true},
                     {"error", "this request already ran; its final result is unavailable"}};
const json CONFLICT{
    {"error", "that idempotency key was already used for a different operation or payload"},
    {"idempotencyConflict", true}};

// The indented reply among the log lines: from a line that is "{" alone to the next "}" alone.
std::optional<json> reply_of(const std::string& out) {
    size_t start = out.rfind("\n{\n");
    if (start != std::string::npos)
        ++start;
    else if (out.starts_with("{\n"))
        start = 0;
    else
        return std::nullopt;
    size_t end = out.find("\n}", start);
    if (end == std::string::npos) return std::nullopt;
    auto j = parse_json(std::string_view(out).substr(start, end + 2 - start));
    if (!j) return std::nullopt;
    return *j;
}

// One user with the fleet's view of it: USERPROFILE unset, so HOME is the fleet home.
struct FleetUser {
    TestHome home;
    Env env{{"USERPROFILE", std::nullopt}};

    fs::path dir() const { return home.home(); }
    fs::path downloads() const { return dir() / "Downloads"; }
    fs::path file(const fs::path& rel, const std::string& bytes = "x") const {
        auto p = dir() / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // Runs one operation with the arguments as given on the command line.
    json run_text(const std::string& op, const std::optional<std::string>& args,
                  Env extra = {}) const {
        Env e = env;
        for (auto& [k, v] : extra) e[k] = v;
        std::vector<std::string> argv{"fleet", op};
        if (args) argv.push_back(*args);
        // Standard input stays open: a command that read the agent's own would hang the test.
        auto p = spawn_agent(home, argv, e, std::nullopt, true);
        auto status = p->wait_finished(std::chrono::seconds(90));
        EXPECT_EQ(status, 0) << p->err();
        auto j = reply_of(p->out());
        EXPECT_TRUE(j.has_value()) << p->out() << p->err();
        return j ? *j : json();
    }
    json run(const std::string& op, const json& args, Env extra = {}) const {
        return run_text(op, args.dump(), std::move(extra));
    }
};

json keyed(json args, const std::string& key) {
    args["idempotencyKey"] = key;
    return args;
}

// Runs a table of requests in order; `check` is the expected reply, or a predicate on it.
struct Case {
    std::string op;
    json args;
    std::variant<json, std::function<bool(const json&)>> expect;
};
void run_table(const FleetUser& u, const std::vector<Case>& cases, Env extra = {}) {
    for (auto& c : cases) {
        auto reply = u.run(c.op, c.args, extra);
        if (auto* j = std::get_if<json>(&c.expect))
            EXPECT_EQ(reply, *j) << c.op << " " << c.args.dump();
        else
            EXPECT_TRUE(std::get<1>(c.expect)(reply))
                << c.op << " " << c.args.dump() << " -> " << reply.dump();
    }
}

std::unique_ptr<Process> sleeper_process() {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    return std::make_unique<Process>(std::move(o));
}

json err(std::string text) {
    return json{{"error", std::move(text)}};
}

TEST(FleetCli, DispatchWordsAndArgumentShapes) {
    FleetUser u;
    for (std::string w : {"LS", " ls", "", "printer", "power", "update", "peek "})
        EXPECT_EQ(u.run(w, json::object()), err("unknown op '" + w + "'")) << w;
    EXPECT_EQ(u.run("peek", json::object()), err("peek isn't supported on this platform yet"));
    // No word means "stats"; arguments that are not JSON, or not an object, act as {}.
    auto stats = u.run_text("stats", std::nullopt);
    for (auto key : {"battery", "disk", "frontApp", "host", "idleSecs", "os", "uptimeSecs"})
        EXPECT_TRUE(stats.contains(key)) << key;
    EXPECT_EQ(stats["host"], "");  // not enrolled
    utsname un{};
    ASSERT_EQ(::uname(&un), 0);
    EXPECT_TRUE(
        stats["os"].get<std::string>().ends_with(std::string(" (kernel ") + un.release + ")"))
        << stats["os"];
    EXPECT_GT(stats["disk"]["totalBytes"].get<uint64_t>(), 0u);
    EXPECT_GT(stats["uptimeSecs"].get<uint64_t>(), 0u);
    u.file("only/a.txt");
    for (std::string args : {"not json", "null", "5", "\"x\"", "[1]"}) {
        auto ls = u.run_text("ls", args);
        EXPECT_EQ(ls["path"], u.dir().string()) << args;
    }
    auto none = u.run_text("ls", std::nullopt);
    EXPECT_EQ(none["path"], u.dir().string());
}

// The foreground window belongs to a program the test started: "stats" names it.
TEST(FleetCli, StatsNameTheForegroundProgram) {
    FleetUser u;
    auto sleeper = sleeper_process();
    auto window = ActiveWindow::owned_by(sleeper->pid());
    if (!window) GTEST_SKIP() << "no X display";
    auto with_window = u.run("stats", json::object());
    window.reset();
    auto without = u.run("stats", json::object());
    EXPECT_EQ(with_window["frontApp"], "sleep");
    EXPECT_EQ(without["frontApp"], "");
    EXPECT_TRUE(with_window["idleSecs"].is_number_unsigned());
}

TEST(FleetCli, ListAFolder) {
    FleetUser u;
    auto box = u.dir() / "box";
    u.file("box/b.txt", "bbb");
    u.file("box/A.txt");
    u.file("box/.hidden");
    fs::create_directories(box / "zdir");
    fs::create_symlink(box / "zdir", box / "link-to-dir");
    fs::last_write_time(box / "b.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto item = [&](std::string name, bool dir, uint64_t size) {
        return json{{"name", name}, {"path", (box / name).string()}, {"dir", dir}, {"size", size}};
    };
    auto listed = u.run("ls", {{"path", box.string()}});
    ASSERT_EQ(listed["items"].size(), 4u) << listed.dump();
    std::vector<json> want = {
        item("zdir", true, 0), item("A.txt", false, 1), item("b.txt", false, 3),
        item("link-to-dir", false, fs::read_symlink(box / "link-to-dir").string().size())};
    for (size_t i = 0; i < want.size(); ++i) {
        json got = listed["items"][i];
        EXPECT_GT(got["modified"].get<uint64_t>(), 1'600'000'000u);
        got.erase("modified");
        EXPECT_EQ(got, want[i]) << i;
    }
    EXPECT_EQ(listed["path"], box.string());
    EXPECT_EQ(listed["truncated"], false);
    EXPECT_EQ(u.run("ls", {{"path", box.string()}, {"all", true}})["items"].size(), 5u);
    EXPECT_EQ(u.run("ls", {{"path", box.string()}, {"all", "true"}})["items"].size(), 4u);

    run_table(u, {
                     {"ls", {{"path", (box / "b.txt").string()}}, err("not a folder")},
                     {"ls", {{"path", (box / "missing").string()}}, err("not a folder")},
                 });
    EXPECT_EQ(u.run("ls", json::object(), {{"USERPROFILE", ""}}), err("not a folder"));
    EXPECT_EQ(u.run("ls", json::object(), {{"USERPROFILE", box.string()}})["path"], box.string());

    // 2000 visible entries fit; one more marks the listing cut.
    auto many = u.dir() / "many";
    fs::create_directories(many);
    for (int i = 0; i < 2000; ++i) std::ofstream(many / ("f" + std::to_string(i)));
    auto full = u.run("ls", {{"path", many.string()}});
    EXPECT_EQ(full["items"].size(), 2000u);
    EXPECT_EQ(full["truncated"], false);
    std::ofstream(many / "one-more");
    auto cut = u.run("ls", {{"path", many.string()}});
    EXPECT_EQ(cut["items"].size(), 2000u);
    EXPECT_EQ(cut["truncated"], true);
}

TEST(FleetCli, ProtectedPlacesAreNeitherListedNorRead) {
    FleetUser u;
    // The data folder inside the home folder, with agent.json in it.
    auto appdata = u.dir() / "AppData";
    Env in_home{{"APPDATA", appdata.string()}};
    fs::create_directories(appdata / "Vemto" / "side-effect-receipts");
    std::ofstream(appdata / "Vemto" / "agent.json") << R"({"deviceId":"d","key":"secret"})";
    u.file("AppData/other.txt", "fine");
    fs::create_symlink(appdata / "Vemto" / "agent.json", u.dir() / "innocent.txt");

    auto listed = u.run("ls", {{"path", appdata.string()}}, in_home);
    ASSERT_EQ(listed["items"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["items"][0]["name"], "other.txt");
    EXPECT_EQ(u.run("ls", {{"path", (appdata / "Vemto").string()}}, in_home)["items"],
              json::array());
    const json refused = err("that location is protected");
    run_table(u,
              {
                  {"read", {{"path", (appdata / "Vemto" / "agent.json").string()}}, refused},
                  {"read", {{"path", (u.dir() / "innocent.txt").string()}}, refused},
                  {"read",
                   {{"path", (appdata / "Vemto" / ".." / "Vemto" / "agent.json").string()}},
                   refused},
                  {"read",
                   {{"path", (appdata / "other.txt").string()}},
                   json{{"b64", base64_encode("fine")}, {"name", "other.txt"}, {"size", 4}}},
                  {"search",
                   {{"q", "agent.json"}},
                   [](const json& r) { return r["hits"] == json::array(); }},
                  {"search", {{"q", "other"}}, [](const json& r) { return r["hits"].size() == 1; }},
              },
              in_home);
}

TEST(FleetCli, TheDataFolderStaysProtectedThroughABindMount) {
    FleetUser u;
    auto data = u.dir() / "AppData" / "Vemto";
    fs::create_directories(data);
    std::ofstream(data / "agent.json") << R"({"deviceId":"d","key":"secret"})";
    auto seen = u.dir() / "seen";
    fs::create_directories(seen);
    // A user and mount namespace of its own, where a bind mount needs no privilege: the data
    // folder is bound at ~/seen, then the agent reads through it.
    SpawnOptions o;
    o.program = "/usr/bin/unshare";
    o.args = {"-rm",
              "--",
              "/bin/sh",
              "-c",
              "mount --bind \"$1\" \"$2\" && exec \"$3\" fleet read \"$4\"",
              "sh",
              data.string(),
              seen.string(),
              agent_bin(),
              json{{"path", (seen / "agent.json").string()}}.dump()};
    o.env = u.home.env();
    for (auto& [k, v] : u.env) o.env[k] = v;
    o.env["APPDATA"] = (u.dir() / "AppData").string();
    o.cwd = u.home.root();
    Process p(std::move(o));
    ASSERT_EQ(p.wait_finished(std::chrono::seconds(90)), 0) << p.err();
    EXPECT_EQ(reply_of(p.out()), std::optional<json>(err("that location is protected"))) << p.out();
}

TEST(FleetCli, ReadWholeFilesAndRanges) {
    FleetUser u;
    auto f = u.file("docs/abc.txt", "abcdef");
    auto p = f.string();
    auto whole = json{{"b64", base64_encode("abcdef")}, {"name", "abc.txt"}, {"size", 6}};
    auto range = [&](uint64_t off, std::string bytes, bool eof) {
        return json{{"b64", base64_encode(bytes)}, {"eof", eof},    {"len", bytes.size()},
                    {"name", "abc.txt"},           {"offset", off}, {"size", 6}};
    };
    auto big = u.dir() / "docs" / "big.bin";
    std::ofstream(big).close();
    fs::resize_file(big, 20 * 1024 * 1024 + 1);
    auto five = u.dir() / "docs" / "five.bin";
    std::ofstream(five).close();
    fs::resize_file(five, 5 * 1024 * 1024);
    run_table(
        u,
        {
            {"read", {{"path", p}}, whole},
            {"read", {{"path", p}, {"offset", -1}}, whole},
            {"read", {{"path", p}, {"offset", "1"}}, whole},
            {"read", {{"path", p}, {"offset", 1}, {"len", 2}}, range(1, "bc", false)},
            {"read", {{"path", p}, {"offset", 4}, {"len", 10}}, range(4, "ef", true)},
            {"read", {{"path", p}, {"offset", 6}}, range(6, "", true)},
            {"read", {{"path", p}, {"offset", 0}, {"len", 0}}, range(0, "", false)},
            {"read", {{"path", p}, {"offset", 2}, {"len", 2.5}}, range(2, "cdef", true)},
            {"read", {{"path", p}, {"offset", 7}}, err("offset is past the end of the file")},
            {"read", {{"path", (u.dir() / "docs").string()}}, err("not a file")},
            {"read", {{"path", (u.dir() / "nope").string()}}, err("not a file")},
            {"read", json::object(), err("not a file")},
            {"read",
             {{"path", big.string()}},
             err(big.string() + " is larger than the 20.0 MB transfer limit")},
            {"read",
             {{"path", big.string()}, {"offset", 20 * 1024 * 1024}},
             [](const json& r) { return r["len"] == 1 && r["eof"] == true && r["b64"] == "AA=="; }},
            {"read",
             {{"path", five.string()}, {"offset", 0}, {"len", 10'000'000}},
             [](const json& r) { return r["len"] == 4 * 1024 * 1024 && r["eof"] == false; }},
        });
    fs::resize_file(big, 20 * 1024 * 1024);
    auto at_limit = u.run("read", {{"path", big.string()}});
    EXPECT_EQ(at_limit["size"], 20 * 1024 * 1024);
    EXPECT_EQ(at_limit["b64"].get<std::string>().size(), (20u * 1024 * 1024 + 2) / 3 * 4);
}

TEST(FleetCli, SearchTheHomeFolder) {
    FleetUser u;
    u.file("docs/xab.txt");
    u.file("docs/abba/inner-ab.txt");  // the folder's name is no hit, its files are searched
    u.file("node_modules/ab-lib.txt");
    u.file("Library/ab.txt");
    u.file(".git/ab.txt");
    u.file(".ab-profile");
    fs::create_symlink(u.dir() / "docs", u.dir() / "ab-link");
    auto names = [](const json& r) {
        std::set<std::string> n;
        for (auto& h : r["hits"]) n.insert(h["name"].get<std::string>());
        return n;
    };
    auto found = u.run("search", {{"q", " AB "}});
    EXPECT_EQ(names(found), (std::set<std::string>{"xab.txt", "inner-ab.txt", "ab-link"}))
        << found.dump();
    EXPECT_EQ(found["truncated"], false);
    EXPECT_GE(found["scanned"].get<uint64_t>(), 6u);
    for (auto& h : found["hits"])
        if (h["name"] == "xab.txt") {
            EXPECT_EQ(h["path"], (u.dir() / "docs" / "xab.txt").string());
            EXPECT_EQ(h["size"], 1);
        }
    run_table(u,
              {
                  {"search", {{"q", "a"}}, err("search needs at least two characters")},
                  {"search", {{"q", " é "}}, err("search needs at least two characters")},
                  {"search", json::object(), err("search needs at least two characters")},
                  {"search", {{"q", 12}}, err("search needs at least two characters")},
                  {"search",
                   {{"q", "ab"}, {"limit", 0}},
                   json{{"hits", json::array()}, {"scanned", 0}, {"truncated", true}}},
                  {"search",
                   {{"q", "ab"}, {"limit", 1}},
                   [](const json& r) { return r["hits"].size() == 1 && r["truncated"] == true; }},
              });
    for (int i = 0; i < 120; ++i) u.file("lots/hit" + std::to_string(i));
    auto capped = u.run("search", {{"q", "hit"}, {"limit", 500}});
    EXPECT_EQ(capped["hits"].size(), 100u);
    EXPECT_EQ(capped["truncated"], true);
}

TEST(FleetCli, ProcessesAndPrinters) {
    FleetUser u;
    auto sleeper = sleeper_process();
    auto ps = u.run("ps", json::object());
    bool seen = false;
    for (auto& row : ps["procs"]) {
        EXPECT_EQ(row.size(), 4u);
        EXPECT_TRUE(row["cpu"].is_null());
        EXPECT_TRUE(row["mem"].get<std::string>().ends_with(" K"));
        if (row["pid"] == sleeper->pid()) seen = row["name"] == "sleep";
    }
    EXPECT_TRUE(seen) << ps.dump().substr(0, 2000);

    EXPECT_EQ(u.run("printers", json::object()), (json{{"printers", json::array()}}));
    // A CUPS listing with two printers, "lab" the default.
    auto lpstat = u.home.stand_in_bin() / "lpstat";
    std::ofstream(lpstat) << "#!/bin/sh\n"
                             "[ \"$1\" = -e ] && printf 'office\\nlab\\n'\n"
                             "[ \"$1\" = -d ] && echo 'system default destination: lab'\n"
                             "exit 0\n";
    EXPECT_EQ(u.run("printers", 7),
              (json{{"printers",
                     {{{"default", false}, {"description", "office"}, {"name", "office"}},
                      {{"default", true}, {"description", "lab"}, {"name", "lab"}}}}}));
}

TEST(FleetCli, WriteReceivedFiles) {
    FleetUser u;
    u.file("Downloads/report.pdf");
    u.file("Downloads/report (1).pdf");
    fs::create_directories(u.downloads() / "data.bin");
    auto wrote = [&](std::string name, uint64_t bytes) {
        return json{{"bytes", bytes}, {"path", (u.downloads() / name).string()}};
    };
    run_table(
        u,
        {
            {"write", {{"name", "report.pdf"}, {"b64", "aGk="}}, KEY_REQUIRED},
            {"write", keyed({{"name", "report.pdf"}, {"b64", "aGk="}}, "w1"),
             wrote("report (2).pdf", 2)},
            {"write", keyed({{"b64", "aGk="}, {"name", "report.pdf"}}, "w1"),
             wrote("report (2).pdf", 2)},
            {"write", keyed({{"name", "..\\..\\Windows\\x.dll"}, {"b64", "QUJD"}}, "w2"),
             wrote("x.dll", 3)},
            {"write", keyed({{"name", ".."}, {"b64", ""}}, "w3"), wrote("file", 0)},
            {"write", keyed({{"b64", "QQ"}}, "w4"), wrote("file (1)", 1)},
            {"write", keyed({{"name", "data.bin"}, {"b64", "QU\r\nJD"}}, "w5"),
             wrote("data (1).bin", 3)},
            {"write", keyed({{"name", ".bashrc"}, {"b64", "QQ=="}}, "w6"), wrote(".bashrc", 1)},
            {"write", keyed({{"name", ".bashrc"}, {"b64", "QQ=="}}, "w7"), wrote(".bashrc (1)", 1)},
            {"write", keyed({{"name", "notes."}, {"b64", "QQ=="}}, "w8"), wrote("notes.", 1)},
            {"write", keyed({{"name", "notes."}, {"b64", "QQ=="}}, "w9"), wrote("notes (1).", 1)},
            {"write", keyed({{"name", "a.tar.gz"}, {"b64", ""}}, "w10"), wrote("a.tar.gz", 0)},
            {"write", keyed({{"name", "a.tar.gz"}, {"b64", ""}}, "w11"), wrote("a.tar (1).gz", 0)},
            {"write", keyed({{"name", "x"}}, "w12"), err("no data")},
            {"write", keyed({{"name", "x"}, {"b64", 5}}, "w13"), err("no data")},
            {"write", keyed({{"name", "x"}, {"b64", "QQ Q"}}, "w14"), err("bad data")},
            {"write", keyed({{"name", "x"}, {"b64", "QQ Q"}}, "w14"), err("bad data")},
            {"write", keyed({{"name", "y"}, {"b64", "QQ Q"}}, "w14"), CONFLICT},
        });
    std::ifstream in(u.downloads() / "report (2).pdf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");
    EXPECT_FALSE(fs::exists(u.downloads() / "report (3).pdf"));  // the repeat wrote nothing
    EXPECT_FALSE(fs::exists(u.downloads() / "x"));
}

TEST(FleetCli, OpenLinksAndReceivedDocuments) {
    FleetUser u;
    auto opened = [&] {
        std::vector<std::string> targets;
        for (auto& c : u.home.stand_in_calls())
            if (c[0] == "xdg-open") targets.push_back(c.size() > 1 ? c[1] : "");
        return targets;
    };
    u.file("Downloads/Doc.PDF", "%PDF-1.4");
    u.file("Downloads/run.EXE", "MZ");
    u.file("Downloads/x.tar.sh", "echo");
    u.file("Downloads/.bashrc", "alias");
    u.file("Downloads/fake.pdf", "#!/bin/sh\necho owned\n");
    u.file("Downloads/launcher.png", "[Desktop Entry]\nExec=x\n");
    // Content that runs however it is dressed: past the first bytes, where shells and desktops'
    // type sniffers still find it.
    u.file("Downloads/blank.txt", "\n#!/bin/sh\necho owned\n");
    u.file("Downloads/bom.md", "\xEF\xBB\xBF  #!/usr/bin/env python3\n");
    u.file("Downloads/note.txt", "# hi\n[Desktop Entry]\nExec=x\n");
    u.file("Downloads/path.csv", "a,/bin/sh -c x\n");
    u.file("Downloads/blanks.txt", std::string(5000, ' ') + "#!/bin/sh\n");
    u.file("Downloads/notes.md",
           "# Plans\n\nA list of things to write, with #! and [Desktop Entry] below.\n");
    auto exe_bit = u.file("Downloads/tool.txt", "text");
    fs::permissions(exe_bit, fs::perms::owner_exec, fs::perm_options::add);
    u.file("DownloadsX/a.pdf");
    u.file("elsewhere.pdf");
    fs::create_symlink(u.dir() / "elsewhere.pdf", u.downloads() / "sneaky.pdf");
    fs::create_directories(u.downloads() / "sub.d");
    auto dl = fs::canonical(u.downloads()).string();
    std::string link2000 = "https://example.com/" + std::string(2000 - 20, 'a');
    run_table(
        u,
        {
            {"open", {{"url", "https://example.com"}}, KEY_REQUIRED},
            {"open", keyed({{"url", " \n https://example.com/x?a=1 \t"}}, "o1"),
             json{{"opened", "https://example.com/x?a=1"}}},
            {"open", keyed({{"url", "HTTPS://example.com"}}, "o2"),
             err("only http and https links can be opened")},
            {"open", keyed({{"url", "hTtp://example.com"}}, "o3"),
             err("only http and https links can be opened")},
            {"open", keyed({{"url", "file:///etc/passwd"}}, "o4"),
             err("only http and https links can be opened")},
            {"open", keyed({{"url", "http://"}}, "o5"), json{{"opened", "http://"}}},
            {"open", keyed({{"url", link2000}}, "o6"), json{{"opened", link2000}}},
            {"open", keyed({{"url", link2000 + "a"}}, "o7"), err("link too long")},
            {"open", keyed({{"url", std::string(3000, 'x')}}, "o8"),
             err("only http and https links can be opened")},
            {"open",
             keyed({{"url", "https://a.example"}, {"path", (u.downloads() / "Doc.PDF").string()}},
                   "o9"),
             json{{"opened", "https://a.example"}}},
            {"open", keyed({{"url", 5}, {"path", (u.downloads() / "Doc.PDF").string()}}, "o10"),
             json{{"opened", dl + "/Doc.PDF"}}},
            {"open", keyed({{"path", u.downloads().string()}}, "o11"), json{{"opened", dl}}},
            {"open", keyed({{"path", (u.downloads() / "sub.d").string()}}, "o12"),
             json{{"opened", dl + "/sub.d"}}},
            {"open", keyed({{"path", (u.downloads() / "run.EXE").string()}}, "o13"),
             err("exe files are not opened remotely")},
            {"open", keyed({{"path", (u.downloads() / "x.tar.sh").string()}}, "o14"),
             err("sh files are not opened remotely")},
            {"open", keyed({{"path", (u.downloads() / ".bashrc").string()}}, "o15"),
             err("those files are not opened remotely")},
            {"open", keyed({{"path", (u.downloads() / "fake.pdf").string()}}, "o16"),
             err("pdf files are not opened remotely")},
            {"open", keyed({{"path", (u.downloads() / "launcher.png").string()}}, "o17"),
             err("png files are not opened remotely")},
            {"open", keyed({{"path", exe_bit.string()}}, "o18"),
             err("txt files are not opened remotely")},
            {"open", keyed({{"path", (u.dir() / "DownloadsX" / "a.pdf").string()}}, "o19"),
             err("only files Vemto delivered can be opened")},
            {"open", keyed({{"path", (u.downloads() / "sneaky.pdf").string()}}, "o20"),
             err("only files Vemto delivered can be opened")},
            {"open", keyed({{"path", (u.downloads() / "missing.pdf").string()}}, "o21"),
             err("not a file this machine received")},
            {"open", keyed({{"path", (u.downloads() / "blank.txt").string()}}, "o27"),
             err("txt files are not opened remotely")},
            {"open", keyed({{"path", (u.downloads() / "bom.md").string()}}, "o28"),
             err("md files are not opened remotely")},
            {"open", keyed({{"path", (u.downloads() / "note.txt").string()}}, "o29"),
             err("txt files are not opened remotely")},
            {"open", keyed({{"path", (u.downloads() / "path.csv").string()}}, "o30"),
             err("csv files are not opened remotely")},
            {"open", keyed({{"path", (u.downloads() / "blanks.txt").string()}}, "o31"),
             err("txt files are not opened remotely")},
            {"open", keyed({{"path", (u.downloads() / "notes.md").string()}}, "o32"),
             json{{"opened", dl + "/notes.md"}}},
            {"open", keyed({{"path", (u.downloads() / "Doc.PDF").string() + '\0' + "x"}}, "o33"),
             err("names cannot contain NUL characters")},
            {"open", keyed({{"url", std::string("https://a.example/\0x", 20)}}, "o34"),
             err("links cannot contain NUL characters")},
            {"open", keyed(json::object(), "o22"), err("nothing to open")},
            {"open", keyed({{"url", nullptr}, {"path", 3}}, "o23"), err("nothing to open")},
            {"open", keyed({{"url", " \n https://example.com/x?a=1 \t"}}, "o1"),
             json{{"opened", "https://example.com/x?a=1"}}},
        });
    EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.com/x?a=1", "http://", link2000,
                                                  "https://a.example", dl + "/Doc.PDF", dl,
                                                  dl + "/sub.d", dl + "/notes.md"}));
    // The opener, and the browser it starts, get the agent's environment without its secrets.
    auto seen = u.dir() / "opener.env";
    const auto opener = u.home.stand_in_bin() / "xdg-open";
    const std::string recording = read_file(opener);
    std::ofstream(opener) << "#!/bin/sh\nenv > '" + seen.string() + "'\n";
    const Env secrets{{"VEMTO_PASSWORD", "hunter2"}, {"VEMTO_EMAIL", "a@b.example"}};
    EXPECT_EQ(u.run("open", keyed({{"url", "https://c.example"}}, "o35"), secrets),
              (json{{"opened", "https://c.example"}}));
    auto opener_env = read_file(seen);
    EXPECT_NE(opener_env.find("\nHOME="), std::string::npos) << opener_env;
    EXPECT_EQ(opener_env.find("VEMTO_"), std::string::npos) << opener_env;
    std::ofstream(opener) << recording;
    u.home.stand_in_answer("xdg-open", "", 4);
    EXPECT_EQ(u.run("open", keyed({{"url", "https://b.example"}}, "o24")),
              err("couldn't open that link"));
    EXPECT_EQ(u.run("open", keyed({{"path", (u.downloads() / "Doc.PDF").string()}}, "o25")),
              err("couldn't open it"));
    // Without a Downloads folder nothing counts as received.
    fs::remove_all(u.downloads());
    EXPECT_EQ(u.run("open", keyed({{"path", u.dir().string()}}, "o26")),
              err("not a file this machine received"));
}

TEST(FleetCli, RenameInsideTheHomeFolder) {
    FleetUser u;
    u.file("a.txt");
    u.file("b.txt");
    fs::create_directories(u.dir() / "folder");
    fs::create_symlink("/tmp", u.dir() / "out-link");
    auto appdata = u.dir() / "AppData";
    fs::create_directories(appdata / "Vemto");
    Env in_home{{"APPDATA", appdata.string()}};
    auto home = fs::canonical(u.dir()).string();
    run_table(
        u,
        {
            {"rename", {{"path", "a.txt"}, {"name", "c.txt"}}, KEY_REQUIRED},
            {"rename", keyed({{"name", "c.txt"}}, "r1"), err("no path")},
            {"rename", keyed({{"path", 5}, {"name", "c.txt"}}, "r2"), err("no path")},
            {"rename", keyed({{"path", ""}, {"name", "c.txt"}}, "r3"), err("no path")},
            {"rename", keyed({{"path", "/etc/hostname"}, {"name", "x"}}, "r4"),
             err("that item is outside your home folder")},
            {"rename", keyed({{"path", (u.dir() / ".." / "nope").string()}, {"name", "x"}}, "r5"),
             err("that item is outside your home folder")},
            {"rename",
             keyed({{"path", (u.dir() / "out-link" / "x").string()}, {"name", "x"}}, "r6"),
             err("that item is outside your home folder")},
            {"rename", keyed({{"path", (u.dir() / "missing").string()}, {"name", "x"}}, "r7"),
             err("not a file")},
            {"rename", keyed({{"path", (u.dir() / "a.txt").string()}}, "r8"),
             err("that name isn't allowed")},
            {"rename", keyed({{"path", (u.dir() / "a.txt").string()}, {"name", "../x"}}, "r9"),
             err("that name isn't allowed")},
            {"rename", keyed({{"path", (u.dir() / "a.txt").string()}, {"name", "b.txt"}}, "r10"),
             err("something with that name already exists")},
            {"rename", keyed({{"path", (u.dir() / "a.txt").string()}, {"name", "  c.txt "}}, "r11"),
             json{{"name", "c.txt"}, {"ok", true}, {"path", home + "/c.txt"}}},
            {"rename", keyed({{"path", (u.dir() / "a.txt").string()}, {"name", "  c.txt "}}, "r11"),
             json{{"name", "c.txt"}, {"ok", true}, {"path", home + "/c.txt"}}},
            {"rename", keyed({{"path", (u.dir() / "folder").string()}, {"name", "renamed"}}, "r12"),
             json{{"name", "renamed"}, {"ok", true}, {"path", home + "/renamed"}}},
            {"rename", keyed({{"path", u.dir().string()}, {"name", "gone"}}, "r13"),
             err("the home folder itself can't be renamed")},
            // The system call would see either text cut at its NUL.
            {"rename",
             keyed({{"path", (u.dir() / "b.txt").string() + '\0' + "x"}, {"name", "d.txt"}}, "r16"),
             err("names cannot contain NUL characters")},
            {"rename",
             keyed({{"path", (u.dir() / "b.txt").string()}, {"name", std::string("d\0x", 3)}},
                   "r17"),
             err("names cannot contain NUL characters")},
        });
    run_table(u,
              {
                  {"rename", keyed({{"path", (appdata / "Vemto").string()}, {"name", "V2"}}, "r14"),
                   err("that location is protected")},
                  {"rename", keyed({{"path", appdata.string()}, {"name", "A2"}}, "r15"),
                   err("that location is protected")},
              },
              in_home);
    EXPECT_TRUE(fs::exists(u.dir() / "b.txt"));
    EXPECT_TRUE(fs::exists(appdata / "Vemto"));
}

TEST(FleetCli, KillAndWakeArguments) {
    FleetUser u;
    auto victim = sleeper_process();
    run_table(u, {
                     {"kill", {{"pid", victim->pid()}}, KEY_REQUIRED},
                     {"kill", keyed({{"pid", "1234"}}, "k1"), err("no pid")},
                     {"kill", keyed({{"pid", -5}}, "k2"), err("no pid")},
                     {"kill", keyed({{"pid", 12.5}}, "k3"), err("no pid")},
                     {"kill", keyed({{"pid", "1234"}}, "k1"), err("no pid")},
                     {"kill", keyed({{"pid", 1}}, "k4"), err("pid not allowed")},
                     {"kill", keyed({{"pid", 0}}, "k5"), err("pid not allowed")},
                     {"kill", keyed({{"pid", 1ull << 40}}, "k6"), err("pid not allowed")},
                     {"kill", keyed({{"pid", victim->pid()}}, "k7"), json{{"ok", true}}},
                 });
    EXPECT_EQ(victim->wait_exit(std::chrono::seconds(10)), 128 + SIGKILL);
    // Ended and reaped: the id is free now, and a repeat does not reach it.
    EXPECT_EQ(u.run("kill", keyed({{"pid", victim->pid()}}, "k7")), (json{{"ok", true}}));
    EXPECT_EQ(u.run("kill", keyed({{"pid", victim->pid()}}, "k8")), (json{{"ok", false}}));

    run_table(u, {
                     {"wake", {{"mac", "01:02:03:04:05:06"}}, KEY_REQUIRED},
                     {"wake", keyed({{"mac", "MAC 01:02:03:04:05:06"}}, "w1"),
                      err("'MAC 01:02:03:04:05:06' is not a MAC address")},
                     {"wake", keyed({{"mac", "01:02:03:04:05:0"}}, "w2"),
                      err("'01:02:03:04:05:0' is not a MAC address")},
                     {"wake", keyed(json::object(), "w3"), err("'' is not a MAC address")},
                 });
}

TEST(FleetCli, ClipArguments) {
    FleetUser u;
    run_table(u, {
                     {"clip", {{"text", "x"}}, KEY_REQUIRED},
                     {"clip", keyed({{"text", 5}}, "c1"), err("no text")},
                     {"clip", keyed(json::object(), "c2"), err("no text")},
                 });
}

// Runs `cmd` through "exec" with `extra` arguments.
json exec(const FleetUser& u, const std::string& key, const std::string& cmd,
          json extra = json::object(), Env env = {}) {
    extra["cmd"] = cmd;
    return u.run("exec", keyed(extra, key), std::move(env));
}

// Alive and not a zombie, waiting a little for a killed process to go.
bool pid_alive(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

pid_t read_pid(const fs::path& p) {
    std::ifstream in(p);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

TEST(FleetCli, ExecRunsTheShellWithCapsAndATimeLimit) {
    FleetUser u;
    auto out = [](int code, std::string so, std::string se = "") {
        return json{{"code", code}, {"stderr", se}, {"stdout", so}};
    };
    const std::string trunc = "\n\u2026(truncated)";
    EXPECT_EQ(u.run("exec", {{"cmd", "true"}}), KEY_REQUIRED);
    EXPECT_EQ(exec(u, "e1", "echo hi; echo oops >&2; exit 3"), out(3, "hi\n", "oops\n"));
    EXPECT_EQ(exec(u, "e2", " \n\t "), err("no command"));
    EXPECT_EQ(exec(u, "e2", " \n\t "), err("no command"));
    EXPECT_EQ(u.run("exec", keyed(json::object(), "e3")), err("no command"));
    // Inner quotes reach the shell unaltered.
    EXPECT_EQ(exec(u, "e4", R"(printf '%s|' "a \"b\" c" 'd "e"')"), out(0, R"(a "b" c|d "e"|)"));
    // The agent's secrets stay out; standard input is empty even when the agent's is open.
    EXPECT_EQ(exec(u, "e5", "echo \"[$VEMTO_PASSWORD]\"; cat", json::object(),
                   {{"VEMTO_PASSWORD", "hunter2"}}),
              out(0, "[]\n"));
    EXPECT_EQ(exec(u, "e6", "head -c 307200 /dev/zero | tr '\\0' a")["stdout"],
              std::string(256 * 1024, 'a') + trunc);
    EXPECT_EQ(exec(u, "e7", "head -c 262144 /dev/zero | tr '\\0' b >&2")["stderr"],
              std::string(256 * 1024, 'b'));
    EXPECT_EQ(exec(u, "e8", "printf 'a\\377b'"), out(0, "a\uFFFDb"));
    EXPECT_EQ(exec(u, "e9", "kill -TERM $$"), out(128 + SIGTERM, ""));

    // A limit of 0 counts as one second, not as no limit.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exec(u, "e10", "sleep 60", {{"timeoutSecs", 0}}), out(128 + SIGKILL, ""));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    // The time limit ends the whole group, the shell's own children included. Three seconds leave
    // a loaded machine time to start the child and write before the limit.
    started = std::chrono::steady_clock::now();
    auto pidfile = u.dir() / "bg.pid";
    const std::string grouped =
        "sleep 60 & echo $! > " + pidfile.string() + "; echo before; sleep 60";
    auto timed = exec(u, "e10b", grouped, {{"timeoutSecs", 3}});
    EXPECT_EQ(timed, out(128 + SIGKILL, "before\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    pid_t bg = read_pid(pidfile);
    ASSERT_GT(bg, 0);
    EXPECT_FALSE(pid_alive(bg));
    // Same key, another time limit: a conflict, nothing runs.
    EXPECT_EQ(exec(u, "e10b", grouped, {{"timeoutSecs", 5}}), CONFLICT);

    // What the command leaves running ends with it: a background job of its group, and a
    // process that left the group (setsid) and holds the pipes, which delays the reply only by
    // a grace period. Neither is left behind.
    auto job = u.dir() / "job.pid";
    auto escaped = u.dir() / "escaped.pid";
    started = std::chrono::steady_clock::now();
    auto left =
        exec(u, "e11",
             "sleep 60 >/dev/null 2>&1 & echo $! > " + job.string() + "; setsid sh -c 'echo $$ > " +
                 escaped.string() + "; exec sleep 60' & echo done");
    EXPECT_EQ(left, out(0, "done\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    for (const auto& file : {job, escaped}) {
        pid_t p = read_pid(file);
        ASSERT_GT(p, 0) << file;
        EXPECT_FALSE(pid_alive(p)) << file;
        if (p > 0) ::kill(p, SIGKILL);
    }

    // The shell would have seen the command cut at the NUL.
    EXPECT_EQ(exec(u, "e12", std::string("echo a\0; touch ", 15) + (u.dir() / "cut").string()),
              err("commands cannot contain NUL characters"));
    EXPECT_FALSE(fs::exists(u.dir() / "cut"));
}

// The at-most-once rule against a killed agent: a pending record never runs again.
TEST(FleetIdempotency, KilledDuringASideEffectIsNeverRunAgain) {
    FleetUser u;
    auto log = u.dir() / "runs.log";
    auto shell_pid = u.dir() / "shell.pid";
    json args = keyed({{"cmd", "echo $$ > " + shell_pid.string() + "; echo ran >> " + log.string() +
                                   "; sleep 60"}},
                      "slow");
    auto agent = spawn_agent(u.home, {"fleet", "exec", args.dump()}, u.env);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_pid(shell_pid) <= 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(read_pid(shell_pid), 0);
    agent->kill();
    agent->wait_exit(std::chrono::seconds(10));
    ::kill(-read_pid(shell_pid), SIGKILL);

    EXPECT_EQ(u.run("exec", args), UNCERTAIN);
    EXPECT_EQ(u.run("exec", keyed({{"cmd", "echo other"}}, "slow")), CONFLICT);
    std::ifstream in(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ran\n");

    // The same key and payload twice runs once.
    auto once = keyed({{"cmd", "echo once >> " + log.string()}}, "fast");
    auto first = u.run("exec", once);
    EXPECT_EQ(first, (json{{"code", 0}, {"stderr", ""}, {"stdout", ""}}));
    EXPECT_EQ(u.run("exec", once), first);
    std::ifstream again(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "ran\nonce\n");
}

TEST(FleetIdempotency, HundredRandomKillsKeepAtMostOnce) {
    FleetUser u;
    auto log = u.dir() / "cycles.log";
    std::mt19937 rng(std::random_device{}());
    // The operation starts some 300 ms after the program; the kill lands within its first 200 ms.
    std::uniform_int_distribution<int> delay_ms(0, 200);
    constexpr int CYCLES = 100;
    std::vector<json> replays;
    for (int i = 0; i < CYCLES; ++i) {
        json args = keyed({{"cmd", "echo c" + std::to_string(i) + " >> " + log.string()}},
                          "cycle-" + std::to_string(i));
        auto agent = spawn_agent(u.home, {"fleet", "exec", args.dump()}, u.env);
        EXPECT_TRUE(agent->wait_line_containing("fleet: running exec", std::chrono::seconds(30)));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        agent->kill();
        agent->wait_exit(std::chrono::seconds(10));
        replays.push_back(u.run("exec", args));
    }
    // Let shells that outlived their agent finish their one line.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::map<std::string, int> lines;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) ++lines[l];
    int ran = 0, uncertain = 0, first_runs = 0;
    for (int i = 0; i < CYCLES; ++i) {
        int n = lines["c" + std::to_string(i)];
        EXPECT_LE(n, 1) << i;
        const json& r = replays[i];
        if (r == UNCERTAIN) {
            ++uncertain;
        } else {
            EXPECT_EQ(r, (json{{"code", 0}, {"stderr", ""}, {"stdout", ""}})) << i;
            EXPECT_EQ(n, 1) << i;
            ++ran;
        }
        first_runs += n;
    }
    std::printf("kill cycles: %d answered from a result, %d uncertain, %d commands ran\n", ran,
                uncertain, first_runs);
}

}  // namespace
}  // namespace zr::test
