#include "files/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <ctime>

#include "files/child_setting.hpp"
#include "files/fixture_tree.hpp"
#include "files/zip_reader.hpp"

namespace zr::files {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

Names sorted(Names v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(ZipFolder, TreeNamesContentsModesAndDates) {
    test::FilesHome h;
    auto src = h.folder("src");
    h.file("src/a.txt", "alpha");
    h.file("src/sub/b.txt", std::string(300000, 'b'));
    h.folder("src/sub/empty");
    h.file("src/.env", "secret");
    h.file("src/.git/config", "x");
    h.file("src/sub/.hidden", "x");
    h.link("src/link", src / "a.txt");
    h.link("src/dirlink", src / "sub");
    h.file("src/back\\slash.txt", "bs");
    // Read as drives by an extractor that honours them: "C:evil.txt", "C:/inside.txt".
    h.file("src/C:evil.txt", "c");
    h.file("src/C:/inside.txt", "i");
    ::mkfifo((src / "pipe").c_str(), 0600);  // never opened: opening it would block

    auto out = h.dir() / "out.zip";
    ASSERT_TRUE(zip_folder(src, out));
    std::string err;
    auto entries = test::read_zip(out, &err);
    EXPECT_EQ(err, "");
    Names names;
    for (auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(sorted(names), (Names{"C_/", "C_/inside.txt", "C_evil.txt", "a.txt", "back_slash.txt",
                                    "sub/", "sub/b.txt", "sub/empty/"}));
    // A sub-folder's entries come after its own entry.
    EXPECT_LT(std::find(names.begin(), names.end(), "sub/"),
              std::find(names.begin(), names.end(), "sub/b.txt"));
    std::tm t{};
    t.tm_year = 80;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    const auto epoch = std::mktime(&t);
    for (auto& e : entries) {
        EXPECT_EQ(e.mtime, epoch) << e.name;
        if (e.name == "sub/") {
            EXPECT_EQ(e.mode, 040755u);
        }
        if (e.name == "a.txt") {
            EXPECT_EQ(e.data, "alpha");
        }
        if (e.name == "sub/b.txt") {
            EXPECT_EQ(e.data, std::string(300000, 'b'));
        }
    }
}

TEST(ZipFolder, SingleFilesEmptyFoldersAndQuota) {
    test::FilesHome h;
    h.folder("empty");
    ASSERT_TRUE(zip_folder(h.dir() / "empty", h.dir() / "e.zip"));
    EXPECT_TRUE(test::zip_names(h.dir() / "e.zip").empty());

    h.file("one.pdf", "12345678901");
    ASSERT_TRUE(zip_folder(h.dir() / "one.pdf", h.dir() / "one.zip"));
    EXPECT_EQ(test::zip_names(h.dir() / "one.zip"), Names{"one.pdf"});

    h.env.set("ZR_MAX_UPLOAD_BYTES", "10");
    struct Case {
        fs::path source;
        const char* error;
    };
    h.file("q/a", "123456");
    h.file("q/b", "12345");
    const Case cases[] = {
        {h.dir() / "one.pdf", "archive source exceeds transfer quota"},
        {h.dir() / "q", "archive contents exceed transfer quota"},
        {h.dir() / "missing", "No such file or directory (os error 2)"},
    };
    for (auto& c : cases) {
        auto dest = h.dir() / "fail.zip";
        auto r = zip_folder(c.source, dest);
        ASSERT_FALSE(r) << c.source;
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_FALSE(fs::exists(dest)) << "a failed archive is removed";
    }
    h.env.set("ZR_MAX_UPLOAD_BYTES", "11");
    EXPECT_TRUE(zip_folder(h.dir() / "q", h.dir() / "q.zip"));
}

TEST(ZipFolder, NeverReplacesAndFailsOnUnreadableItems) {
    test::FilesHome h;
    h.file("src/a", "a");
    auto existing = h.file("taken.zip", "keep me");
    auto r = zip_folder(h.dir() / "src", existing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "File exists (os error 17)");
    EXPECT_EQ(test::FilesHome::read(existing), "keep me");

    // A special source is refused without being opened.
    ::mkfifo((h.dir() / "fifo").c_str(), 0600);
    auto fifo = zip_folder(h.dir() / "fifo", h.dir() / "fifo.zip");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().text(), "could not read fifo: not a regular file or folder");

    // Run as a user that permissions bind, also when the suite runs as root.
    auto secret = h.file("src/sub/secret", "s");
    ::chmod(secret.c_str(), 0);
    auto outcome = test::run_in_child(test::ChildSetting::unprivileged_user, [&]() -> std::string {
        auto denied = zip_folder(h.dir() / "src", h.dir() / "denied.zip");
        if (denied) return "the archive was made";
        if (fs::exists(h.dir() / "denied.zip")) return "the failed archive stayed";
        return denied.error().text();
    });
    ASSERT_TRUE(outcome.entered) << outcome.text;
    EXPECT_EQ(outcome.text, "could not read sub/secret: Permission denied (os error 13)");
}

TEST(ZipFolder, LeavesProtectedPlacesOut) {
    test::FilesHome h;
    fs::create_directories(h.home.data_dir());
    h.file("../appdata/Vemto/agent.json", "{\"key\":\"k\"}");
    h.file("../appdata/notes.txt", "n");
    auto out = h.dir() / "app.zip";
    ASSERT_TRUE(zip_folder(h.home.appdata(), out));
    EXPECT_EQ(test::zip_names(out), Names{"notes.txt"});
}

}  // namespace
}  // namespace zr::files
