#include "files/listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "files/fixture_tree.hpp"
#include "files/paths.hpp"

namespace zr::files {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const json& ls) {
    std::vector<std::string> out;
    for (auto& e : ls["entries"])
        out.push_back(e["name"].get<std::string>() + (e["dir"].get<bool>() ? "/" : ""));
    return out;
}

TEST(ListDirectory, FixtureTreeWithLinksHiddenNamesAndSizes) {
    test::FilesHome h;
    auto root = h.folder("tree");
    h.file("tree/b.txt", "12345");
    h.file("tree/A.txt", "");
    h.file("tree/.env", "secret");
    h.folder("tree/.git");
    h.folder("tree/z");
    h.file("tree/z/inner", "abc");
    h.folder("tree/Music");
    h.link("tree/link-to-dir", root / "z");
    h.link("tree/dangling", root / "nowhere");
    ::mkfifo((root / "pipe").c_str(), 0600);
    h.file("tree/bad\xff.bin", "xy");

    auto ls = list_directory(root.string());
    EXPECT_EQ(ls["t"], "ls-result");
    EXPECT_EQ(ls["path"], root.string());
    EXPECT_EQ(ls["parent"], h.dir().string());
    EXPECT_FALSE(ls.contains("error"));
    EXPECT_EQ(names(ls),
              (std::vector<std::string>{"Music/", "z/", "A.txt", "b.txt", "bad\xEF\xBF\xBD.bin",
                                        "dangling", "link-to-dir", "pipe"}));
    for (auto& e : ls["entries"]) {
        ASSERT_EQ(e.size(), 3u) << e;
        if (e["name"] == "b.txt") {
            EXPECT_EQ(e["size"], 5);
        }
        if (e["name"] == "z") {
            EXPECT_EQ(e["size"], 0);
        }
        if (e["name"] == "link-to-dir") {
            EXPECT_EQ(e["dir"], false);
        }
    }
    // The keys go out sorted.
    EXPECT_EQ(to_compact(ls["entries"][0]), R"({"dir":true,"name":"Music","size":0})");
}

TEST(ListDirectory, HomeParentsAndErrors) {
    test::FilesHome h;
    h.file("f.txt");
    auto home = list_directory("");
    EXPECT_EQ(home["path"], h.dir().string());
    EXPECT_EQ(names(home), (std::vector<std::string>{"Documents/", "f.txt"}));

    struct Case {
        std::string path;
        json parent;
        const char* error;  // nullptr: none
    };
    const Case cases[] = {
        {"/", nullptr, nullptr},
        {h.dir().string() + "/", h.dir().parent_path().string(), nullptr},
        {(h.dir() / "missing").string(), nullptr, "No such file or directory (os error 2)"},
        {(h.dir() / "f.txt").string(), nullptr, "Not a directory (os error 20)"},
        // Cut at the NUL, the system call would have listed the home.
        {h.dir().string() + std::string(1, '\0') + "/x", nullptr, NUL_IN_PATH_ERROR},
    };
    for (auto& c : cases) {
        auto ls = list_directory(c.path);
        EXPECT_EQ(ls["path"], c.path);
        EXPECT_EQ(ls["parent"], c.parent) << c.path;
        if (c.error) {
            EXPECT_EQ(ls["error"], c.error) << c.path;
            EXPECT_TRUE(ls["entries"].empty());
        } else {
            EXPECT_FALSE(ls.contains("error")) << c.path;
        }
    }
    EXPECT_EQ(folder_totals(h.dir().string() + std::string(1, '\0')).error, NUL_IN_PATH_ERROR);
    // A relative single name has the empty text as parent.
    auto rel = list_directory(".");
    EXPECT_EQ(rel["parent"], "");
}

TEST(ListDirectory, ProtectedPlacesAreLeftOutAndRefused) {
    test::FilesHome h;
    fs::create_directories(h.home.data_dir());
    h.file("../appdata/Vemto/agent.json", "{}");
    h.file("../appdata/other.txt");
    h.link("cfg", h.home.appdata());
    EXPECT_EQ(names(list_directory(h.home.appdata().string())),
              std::vector<std::string>{"other.txt"});
    EXPECT_EQ(names(list_directory((h.dir() / "cfg").string())),
              std::vector<std::string>{"other.txt"});
    auto inside = list_directory((h.dir() / "cfg/Vemto").string());
    EXPECT_EQ(inside["error"], "that location is protected");
    EXPECT_TRUE(inside["entries"].empty());
}

TEST(FolderTotals, CountsHiddenSkipsLinksAndReportsOnlyTheRootError) {
    test::FilesHome h;
    auto root = h.folder("tree");
    h.file("tree/a", "1234");
    h.file("tree/.hidden", "12");
    h.file("tree/sub/b", "1");
    h.folder("tree/sub/empty");
    h.link("tree/loop", root);
    h.link("tree/file-link", root / "a");
    h.file("tree/more/x", "12345678");

    auto t = folder_totals(root.string());
    EXPECT_EQ(t.files, 4u);  // a, .hidden, sub/b, more/x
    EXPECT_EQ(t.dirs, 3u);   // sub, sub/empty, more
    EXPECT_EQ(t.bytes, 15u);
    EXPECT_FALSE(t.capped);
    EXPECT_FALSE(t.error);

    auto missing = folder_totals((h.dir() / "none").string());
    EXPECT_EQ(
        to_compact(stat_result("none", missing)),
        R"j({"bytes":0,"capped":false,"dirs":0,"error":"No such file or directory (os error 2)","files":0,"path":"none","t":"stat-result"})j");
    EXPECT_EQ(to_compact(stat_result("", {})),
              R"({"bytes":0,"capped":false,"dirs":0,"files":0,"path":"","t":"stat-result"})");
    EXPECT_TRUE(folder_totals("").error);

    // Protected places below are not counted; the data folder itself is refused.
    fs::create_directories(h.home.data_dir());
    h.file("../appdata/Vemto/agent.json", "{}");
    h.file("../appdata/x", "1");
    auto app = folder_totals(h.home.appdata().string());
    EXPECT_EQ(app.files, 1u);
    EXPECT_EQ(app.dirs, 0u);
    EXPECT_EQ(folder_totals(h.home.data_dir().string()).error, "that location is protected");
}

TEST(FolderTotals, StopsAtTheEntryLimit) {
    // tmpfs makes 200,000 entries quick to lay out.
    test::ScopedDir dir(test::ScopedDir::on_tmpfs());
    for (int d = 0; d < 201; ++d) {
        auto sub = dir.path() / std::to_string(d);
        fs::create_directory(sub);
        for (int f = 0; f < 999; ++f) {
            int fd = ::creat((sub / std::to_string(f)).c_str(), 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    auto t = folder_totals(dir.path().string());
    EXPECT_TRUE(t.capped);
    EXPECT_EQ(t.files + t.dirs, TOTALS_ENTRY_LIMIT);
}

}  // namespace
}  // namespace zr::files
