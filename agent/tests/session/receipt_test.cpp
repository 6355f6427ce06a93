#include "session/receipt.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/env_guard.hpp"

namespace zr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The paragraphs' start is written in local time: the tests fix the zone to UTC (or say which).
struct Zone {
    std::optional<test::EnvGuard> env{std::in_place};
    explicit Zone(const char* tz = "UTC0") {
        env->set("TZ", tz);
        ::tzset();
    }
    ~Zone() {
        env.reset();
        ::tzset();
    }
};

// 2024-03-01 09:05:30 UTC.
const Clock::time_point T0 = Clock::from_time_t(1709283930);

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        auto base = std::filesystem::temp_directory_path();
        path = base / ("receipt-" + std::to_string(::getpid()) + "-" +
                       std::to_string(Clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string read() const {
        std::ifstream f(path / std::string(RECEIPT_FILE_NAME));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

TEST(Receipt, DurationWording) {
    struct Case {
        int secs;
        const char* text;
    } cases[] = {{59, "59 sec"}, {61, "1 min"}, {3700, "61 min"}, {-5, "0 sec"}};
    Zone utc;
    for (auto c : cases) {
        SessionReceipt r{T0, {}};
        auto p = receipt_paragraph(r, T0 + std::chrono::seconds(c.secs));
        EXPECT_EQ(p, std::string("\n2024-03-01 09:05\n  Someone connected to this computer for ") +
                         c.text +
                         ".\n  They viewed the screen. Nothing was changed, copied or moved.\n")
            << c.secs;
    }
}

// The start is the session's own, in the computer's local time.
TEST(Receipt, StartWrittenInLocalTime) {
    SessionReceipt r{T0, {}};
    {
        Zone utc;
        EXPECT_TRUE(receipt_paragraph(r, T0).starts_with("\n2024-03-01 09:05\n"))
            << receipt_paragraph(r, T0);
    }
    Zone east("XST-2");  // two hours east of UTC
    EXPECT_TRUE(receipt_paragraph(r, T0).starts_with("\n2024-03-01 11:05\n"))
        << receipt_paragraph(r, T0);
    SessionReceipt later{T0 + 15h, {}};
    EXPECT_TRUE(receipt_paragraph(later, T0).starts_with("\n2024-03-02 02:05\n"));
}

// Acts are named by the file's own name, on one line whatever the name holds.
TEST(Receipt, CopiedFileLinesNameTheFileOnOneLine) {
    struct Case {
        std::string name, from;
    } cases[] = {
        {"report.pdf", "Copied \u201creport.pdf\u201d from this computer."},
        {"/home/ana/Documents/report.pdf", "Copied \u201creport.pdf\u201d from this computer."},
        {"/home/ana/Photos/", "Copied \u201cPhotos\u201d from this computer."},
        {"a\nZR_X\r\x7f.txt", "Copied \u201ca?ZR_X??.txt\u201d from this computer."},
        {"b\xE2\x80\xA8"
         "c\xC2\x85.txt",
         "Copied \u201cb?c?.txt\u201d from this computer."},
        {"\xC3\xA9t\xC3\xA9.txt", "Copied \u201c\xC3\xA9t\xC3\xA9.txt\u201d from this computer."},
    };
    for (auto& c : cases) EXPECT_EQ(receipt_copied_from_line(c.name), c.from) << c.name;
    EXPECT_EQ(receipt_copied_to_line("in.zip"), "Copied \u201cin.zip\u201d to this computer.");
}

TEST(Receipt, HeaderOnceThenParagraphsWithEventLines) {
    Zone utc;
    TempDir dir;
    ReceiptLog log;
    auto t0 = T0;
    log.open("session-one-aaaa", t0);
    log.open("session-one-bbbb", t0);  // same first eight characters: a separate record
    log.add_line("session-one-aaaa", "Locked this keyboard and mouse.");
    log.add_line("session-one-aaaa", "Locked this keyboard and mouse.");
    log.add_line("session-one-aaaa", "Locked this keyboard and mouse.");
    log.add_line("session-one-aaaa", "Printed a file on this computer.");
    log.add_line("session-one-aaaa", "Locked this keyboard and mouse.");
    log.close("session-one-aaaa", dir.path, t0 + 125s);
    log.close("session-one-aaaa", dir.path, t0 + 200s);               // closing twice writes once
    log.add_line("session-one-aaaa", "Used lock on this computer.");  // after close: dropped
    log.close("session-one-bbbb", dir.path, t0 + 3s);

    std::string want = std::string(receipt_header()) +
                       "\n2024-03-01 09:05\n  Someone connected to this computer for 2 min.\n"
                       "  Locked this keyboard and mouse. \xC3\x97"
                       "3\n"
                       "  Printed a file on this computer.\n"
                       "  Locked this keyboard and mouse.\n"
                       "\n2024-03-01 09:05\n  Someone connected to this computer for 3 sec.\n"
                       "  They viewed the screen. Nothing was changed, copied or moved.\n";
    EXPECT_EQ(dir.read(), want);
}

TEST(Receipt, ExistingFileGetsNoHeader) {
    TempDir dir;
    {
        std::ofstream f(dir.path / std::string(RECEIPT_FILE_NAME));
        f << "earlier text\n";
    }
    Zone utc;
    ReceiptLog log;
    auto t0 = T0;
    log.open("abc", t0);
    log.close("abc", dir.path, t0);
    EXPECT_EQ(dir.read(),
              "earlier text\n\n2024-03-01 09:05\n  Someone connected to this computer for 0 "
              "sec.\n  They viewed the screen. Nothing was changed, copied or moved.\n");
}

TEST(Receipt, RepeatCountReadsTheNumberAfterTheLastMark) {
    ReceiptLog log;
    TempDir dir;
    auto t0 = Clock::now();
    log.open("s", t0);
    log.add_line("s", "Used restart on this computer.");
    log.add_line("s", "Used restart");  // a prefix of the last line counts as a repeat
    log.close("s", dir.path, t0);
    EXPECT_NE(dir.read().find("  Used restart \xC3\x97"
                              "2\n"),
              std::string::npos);
}

TEST(Receipt, FolderIsDocumentsWhenPresentElseHome) {
    TempDir dir;
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", dir.path.c_str(), 1);
    EXPECT_EQ(receipt_folder(), dir.path);
    std::filesystem::create_directory(dir.path / "Documents");
    EXPECT_EQ(receipt_folder(), dir.path / "Documents");
    ::unsetenv("HOME");
    EXPECT_EQ(receipt_folder(), std::filesystem::path("/"));
    if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace zr
