#include "control/printing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "files/print_spool.hpp"
#include "platform/fake/recording_runner.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"

namespace zr {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

TEST(PrinterList, OneDestinationALineAndTheDefaultByExactName) {
    struct Case {
        std::string listing;
        std::string default_name;
        std::vector<PrinterInfo> want;
    };
    const Case cases[] = {
        {"", "", {}},
        {"Office\nLab_Color\n",
         "Lab_Color",
         {{"Office", "Office", false}, {"Lab_Color", "Lab_Color", true}}},
        // Names are whole lines: a comma or a quote is part of the name.
        {"\"Floor 2\",West\r\n", "", {{"\"Floor 2\",West", "\"Floor 2\",West", false}}},
        // Blank lines are skipped; the default must match byte for byte.
        {"  \nOffice \n\n", "office", {{"Office", "Office", false}}},
        {"Office", "Office", {{"Office", "Office", true}}},
    };
    for (auto& c : cases)
        EXPECT_EQ(parse_printer_list(c.listing, c.default_name), c.want) << c.listing;
}

TEST(PrinterList, DefaultDestinationLine) {
    EXPECT_EQ(parse_default_printer("system default destination: Office\n"), "Office");
    EXPECT_EQ(parse_default_printer("no system default destination\n"), "");
    EXPECT_EQ(parse_default_printer(""), "");
}

TEST(PrinterList, RunsLpstatAndRepliesWithSortedKeys) {
    platform::fake::ScopedRunner runner;
    runner->script("lpstat", {0, 0, "Office\nLab\n", ""});
    auto list = list_printers();
    EXPECT_EQ(runner->argvs(), (std::vector<Argv>{{"lpstat", "-e"}, {"lpstat", "-d"}}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(to_compact(printers_json(list)),
              R"([{"default":false,"description":"Office","name":"Office"},)"
              R"({"default":false,"description":"Lab","name":"Lab"}])");
}

TEST(PrinterList, EmptyWhenLpstatCannotRun) {
    platform::fake::ScopedRunner runner;
    runner->refuse("lpstat", "No such file or directory (os error 2)");
    EXPECT_TRUE(list_printers().empty());
}

// A private home with a cache folder, the agent's data folder and a file to print.
struct PrintHome {
    test::TempDir dir;
    test::EnvGuard env;
    fs::path home = dir.path() / "home";
    PrintHome() {
        fs::create_directories(home / "reports");
        fs::create_directories(dir.path() / "appdata" / "Vemto");
        env.set("HOME", home.string());
        env.set("APPDATA", (dir.path() / "appdata").string());
        env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
        env.set("XDG_CACHE_HOME", (dir.path() / "cache").string());
        write(home / "reports" / "q1.pdf");
    }
    static void write(const fs::path& p) { std::ofstream(p) << "%PDF-1.4\n"; }
};

TEST(PrintPath, OnlyRegularFilesOfHomeOrSpoolOutsideTheProtectedPlaces) {
    PrintHome h;
    auto spool = ensure_print_spool_dir();
    ASSERT_TRUE(spool) << spool.error().text();
    PrintHome::write(*spool / "job.pdf");
    PrintHome::write(h.dir.path() / "outside.pdf");
    PrintHome::write(h.dir.path() / "appdata" / "Vemto" / "agent.json");
    fs::create_symlink(h.dir.path() / "outside.pdf", h.home / "link-out.pdf");
    fs::create_symlink(h.dir.path() / "appdata" / "Vemto" / "agent.json", h.home / "link-key.pdf");
    fs::create_symlink(h.home / "reports" / "q1.pdf", h.home / "link-in.pdf");
    fs::create_directories(h.home / ".vemto" / "uploads");
    PrintHome::write(h.home / ".vemto" / "uploads" / "part.bin");

    struct Case {
        std::string path;
        std::optional<fs::path> want;  // nullopt: refused
    };
    const Case cases[] = {
        {"reports/q1.pdf", h.home / "reports" / "q1.pdf"},
        {(*spool / "job.pdf").string(), *spool / "job.pdf"},
        {"link-in.pdf", h.home / "reports" / "q1.pdf"},
        {"", std::nullopt},
        {"reports", std::nullopt},  // a folder
        {"missing.pdf", std::nullopt},
        {"../outside.pdf", std::nullopt},                         // no raw-text fallback
        {(h.dir.path() / "outside.pdf").string(), std::nullopt},  // absolute outside the spool
        {"link-out.pdf", std::nullopt},                           // a link that leads out
        {"link-key.pdf", std::nullopt},                           // a link into the data folder
        {".vemto/uploads/part.bin", std::nullopt},                // the upload store
        {"reports/'q1'.pdf", std::nullopt},
    };
    for (auto& c : cases) {
        auto r = resolve_print_path(c.path);
        if (c.want) {
            ASSERT_TRUE(r) << c.path << ": " << r.error().text();
            EXPECT_EQ(*r, fs::canonical(*c.want)) << c.path;
        } else {
            EXPECT_FALSE(r) << c.path << " -> " << r->string();
        }
    }
}

TEST(PrintSpool, PrivateFolderOfThisUserAndNeverALink) {
    PrintHome h;
    auto spool = ensure_print_spool_dir();
    ASSERT_TRUE(spool);
    EXPECT_EQ(*spool, h.dir.path() / "cache" / "Vemto-print");
    struct stat st {};
    ASSERT_EQ(::stat(spool->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::chmod(spool->c_str(), 0755);
    ASSERT_TRUE(ensure_print_spool_dir());
    ASSERT_EQ(::stat(spool->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::remove_all(*spool);
    fs::create_directories(h.dir.path() / "elsewhere");
    fs::create_directory_symlink(h.dir.path() / "elsewhere", *spool);
    EXPECT_FALSE(ensure_print_spool_dir());
}

TEST(PrintSpool, SweepRemovesFilesOlderThanAnHour) {
    PrintHome h;
    sweep_print_spool();  // no folder yet: nothing happens
    auto spool = ensure_print_spool_dir();
    ASSERT_TRUE(spool);
    PrintHome::write(*spool / "old.pdf");
    PrintHome::write(*spool / "new.pdf");
    fs::create_directory(*spool / "old-dir");
    auto old = fs::file_time_type::clock::now() - std::chrono::minutes(61);
    fs::last_write_time(*spool / "old.pdf", old);
    fs::last_write_time(*spool / "old-dir", old);
    sweep_print_spool();
    EXPECT_FALSE(fs::exists(*spool / "old.pdf"));
    EXPECT_TRUE(fs::exists(*spool / "new.pdf"));
    EXPECT_TRUE(fs::exists(*spool / "old-dir"));
}

TEST(PrintJob, PassesThePathAsItsOwnArgumentAndAnswersPrintResult) {
    PrintHome h;
    PrintHome::write(h.home / "it's; rm -rf ~.pdf");
    platform::fake::ScopedRunner runner;
    runner->script("lpstat", {0, 0, "Office\n", ""});
    std::vector<std::string> replies;
    auto reply = [&](std::string s) { replies.push_back(std::move(s)); };

    auto r = print_job("it's; rm -rf ~.pdf", "", "sess1234", false, reply);
    ASSERT_TRUE(r) << r.error().text();
    auto file = fs::canonical(h.home / "it's; rm -rf ~.pdf").string();
    EXPECT_EQ(runner->argvs().back(), (Argv{"lp", "--", file}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0],
              R"({"info":"Sent to the printer.","ok":true,"state":"unknown","t":"print-result"})");

    // A listed printer is named with -d; an unknown name goes to the default printer.
    print_job("reports/q1.pdf", "Office", "sess1234", false, reply);
    EXPECT_EQ(runner->argvs().back(), (Argv{"lp", "-d", "Office", "--",
                                            fs::canonical(h.home / "reports/q1.pdf").string()}));
    print_job("reports/q1.pdf", "-o x", "sess1234", false, reply);
    EXPECT_EQ(runner->argvs().back(),
              (Argv{"lp", "--", fs::canonical(h.home / "reports/q1.pdf").string()}));
}

TEST(PrintJob, FailuresAnswerOkFalse) {
    PrintHome h;
    platform::fake::ScopedRunner runner;
    std::vector<std::string> replies;
    auto reply = [&](std::string s) { replies.push_back(std::move(s)); };

    EXPECT_FALSE(print_job("", "", "s", false, reply));
    EXPECT_EQ(replies.back(), R"({"error":" is not a file","ok":false,"t":"print-result"})");
    EXPECT_TRUE(runner->calls().empty());

    runner->script("lp", {1, 0, "", "lp: Error - No default destination.\n"});
    EXPECT_FALSE(print_job("reports/q1.pdf", "", "s", false, reply));
    EXPECT_EQ(replies.back(),
              R"({"error":"lp: Error - No default destination.","ok":false,"t":"print-result"})");

    runner->refuse("lp", "No such file or directory (os error 2)");
    EXPECT_FALSE(print_job("reports/q1.pdf", "", "s", false, reply));
    EXPECT_EQ(
        replies.back(),
        R"x({"error":"No such file or directory (os error 2)","ok":false,"t":"print-result"})x");
}

TEST(PrintJob, CleanupLeavesTheSpooledFileForTheSweep) {
    PrintHome h;
    platform::fake::ScopedRunner runner;
    auto spool = ensure_print_spool_dir();
    ASSERT_TRUE(spool);
    PrintHome::write(*spool / "job.pdf");
    ASSERT_TRUE(print_job((*spool / "job.pdf").string(), "", "s", true, {}));
    EXPECT_TRUE(fs::exists(*spool / "job.pdf"));
}

}  // namespace
}  // namespace zr
