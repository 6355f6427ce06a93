#include "session/receipt.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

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
    for (auto c : cases) {
        auto t0 = Clock::now();
        SessionReceipt r{t0, {}};
        auto p = receipt_paragraph(r, t0 + std::chrono::seconds(c.secs));
        EXPECT_EQ(p, std::string("\n(time unknown)\n  Someone connected to this computer for ") +
                         c.text +
                         ".\n  They viewed the screen. Nothing was changed, copied or moved.\n")
            << c.secs;
    }
}

TEST(Receipt, HeaderOnceThenParagraphsWithEventLines) {
    TempDir dir;
    ReceiptLog log;
    auto t0 = Clock::now();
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
                       "\n(time unknown)\n  Someone connected to this computer for 2 min.\n"
                       "  Locked this keyboard and mouse. \xC3\x97"
                       "3\n"
                       "  Printed a file on this computer.\n"
                       "  Locked this keyboard and mouse.\n"
                       "\n(time unknown)\n  Someone connected to this computer for 3 sec.\n"
                       "  They viewed the screen. Nothing was changed, copied or moved.\n";
    EXPECT_EQ(dir.read(), want);
}

TEST(Receipt, ExistingFileGetsNoHeader) {
    TempDir dir;
    {
        std::ofstream f(dir.path / std::string(RECEIPT_FILE_NAME));
        f << "earlier text\n";
    }
    ReceiptLog log;
    auto t0 = Clock::now();
    log.open("abc", t0);
    log.close("abc", dir.path, t0);
    EXPECT_EQ(dir.read(),
              "earlier text\n\n(time unknown)\n  Someone connected to this computer for 0 "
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
