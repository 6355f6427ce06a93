#include "files/file_ops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/fixture_tree.hpp"
#include "files/paths.hpp"
#include "files/temp_archives.hpp"
#include "files/zip_reader.hpp"

namespace zr::files {
namespace {

namespace fs = std::filesystem;

std::string outcome(const Result<std::string>& r) {
    return r ? "ok: " + *r : "error: " + r.error().text();
}

TEST(FileOperation, MkdirAndRenameTexts) {
    test::FilesHome h;
    auto f = h.folder("F");
    h.file("F/report.txt");
    h.file("F/taken", "T");
    struct Case {
        FileOpRequest req;
        std::string want;
    };
    const Case cases[] = {
        {{"mkdir", f.string(), "  Reports \t"}, "ok: Created folder Reports"},
        {{"mkdir", f.string(), "Reports"}, "error: that folder already exists"},
        {{"mkdir", f.string(), "report.txt"}, "error: that folder already exists"},
        {{"mkdir", f.string(), "a/b"}, "error: that name isn't allowed"},
        {{"mkdir", f.string(), "a\\b"}, "error: that name isn't allowed"},
        {{"mkdir", f.string(), "   "}, "error: that name isn't allowed"},
        {{"mkdir", (f / "none").string(), "x"}, "error: No such file or directory (os error 2)"},
        {{"rename", (f / "report.txt").string(), " final.txt "}, "ok: Renamed to final.txt"},
        {{"rename", (f / "final.txt").string(), "taken"},
         "error: something with that name already exists"},
        {{"rename", (f / "final.txt").string(), ".."}, "error: that name isn't allowed"},
        {{"rename", "/", "x"}, "error: no parent directory"},
        {{"rename", (f / "gone").string(), "x"}, "error: No such file or directory (os error 2)"},
    };
    for (auto& c : cases)
        EXPECT_EQ(outcome(file_operation(c.req)), c.want) << c.req.op << " " << c.req.name;
    EXPECT_TRUE(fs::is_directory(f / "Reports"));
    EXPECT_EQ(test::FilesHome::read(f / "taken"), "T");
    EXPECT_TRUE(fs::exists(f / "final.txt"));
}

TEST(FileOperation, DeleteMovesIntoTheXdgTrashWithInfoEntries) {
    test::FilesHome h;
    auto files = trash_dir() / "files";
    auto info = trash_dir() / "info";
    EXPECT_EQ(trash_dir(), h.dir() / ".local/share/Trash");
    h.file("Data/a.txt", "new");
    fs::create_directories(files);
    fs::create_directories(info);
    std::ofstream(files / "a.txt") << "old";
    std::ofstream(info / "a (1).txt.trashinfo") << "[Trash Info]\n";  // reserved by someone else

    EXPECT_EQ(outcome(file_operation({"delete", (h.dir() / "Data/a.txt").string(), ""})),
              "ok: Moved a.txt to Trash");
    EXPECT_FALSE(fs::exists(h.dir() / "Data/a.txt"));
    EXPECT_EQ(test::FilesHome::read(files / "a.txt"), "old");
    EXPECT_EQ(test::FilesHome::read(files / "a (2).txt"), "new");
    auto text = test::FilesHome::read(info / "a (2).txt.trashinfo");
    EXPECT_EQ(text.rfind(
                  "[Trash Info]\nPath=" + (h.dir() / "Data/a.txt").string() + "\nDeletionDate=", 0),
              0u)
        << text;

    // A whole folder goes in one rename, and names are encoded in the info entry.
    h.file("Data/My Photos/p.jpg", "p");
    EXPECT_EQ(outcome(file_operation({"delete", (h.dir() / "Data/My Photos").string(), ""})),
              "ok: Moved My Photos to Trash");
    EXPECT_EQ(test::FilesHome::read(files / "My Photos/p.jpg"), "p");
    EXPECT_NE(test::FilesHome::read(info / "My Photos.trashinfo").find("/Data/My%20Photos\n"),
              std::string::npos);

    const std::pair<std::string, std::string> failures[] = {
        {(h.dir() / "Data/..").string(), "error: no file name"},
        {"/", "error: no file name"},
        {(h.dir() / "Data/none").string(), "error: No such file or directory (os error 2)"},
    };
    for (auto& [path, want] : failures)
        EXPECT_EQ(outcome(file_operation({"delete", path, ""})), want) << path;
    EXPECT_FALSE(fs::exists(info / "none.trashinfo"));

    h.env.set("XDG_DATA_HOME", (h.dir() / "xdg").string());
    EXPECT_EQ(trash_dir(), h.dir() / "xdg/Trash");
}

TEST(FileOperation, DeleteWhenEveryNumberedNameIsTaken) {
    test::FilesHome h;
    auto info = trash_dir() / "info";
    fs::create_directories(info);
    fs::create_directories(trash_dir() / "files");
    for (unsigned n = 0; n <= MAX_NUMBERED_NAME; ++n) {
        auto p = info / (numbered_path("x.txt", n).native() + ".trashinfo");
        int fd = ::creat(p.c_str(), 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    auto item = h.file("x.txt", "keep");
    EXPECT_EQ(outcome(file_operation({"delete", item.string(), ""})),
              "error: every numbered name for x.txt is taken in the trash");
    EXPECT_EQ(test::FilesHome::read(item), "keep");
}

TEST(FileOperation, DeleteAcrossDevicesLeavesTheItem) {
    test::FilesHome h;
    test::ScopedDir other(test::ScopedDir::on_tmpfs());
    struct stat a {
    }, b{};
    ::stat(h.dir().c_str(), &a);
    ::stat(other.path().c_str(), &b);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system here";
    auto item = other.path() / "far.txt";
    std::ofstream(item) << "far";
    EXPECT_EQ(outcome(file_operation({"delete", item.string(), ""})),
              "error: cross-volume delete isn't supported here");
    EXPECT_EQ(test::FilesHome::read(item), "far");
    EXPECT_FALSE(fs::exists(trash_dir() / "info/far.txt.trashinfo"));
}

TEST(FileOperation, CompressNextToTheItem) {
    test::FilesHome h;
    h.file("Data/Photos/p1.jpg", "1");
    h.file("Data/Photos.zip", "existing");
    h.file("Data/report.pdf", "pdf");
    const std::pair<FileOpRequest, std::string> cases[] = {
        {{"compress", (h.dir() / "Data/Photos").string(), ""}, "ok: Created Photos (1).zip"},
        {{"compress", (h.dir() / "Data/report.pdf").string(), ""}, "ok: Created report.pdf.zip"},
        {{"compress", (h.dir() / "Data/none").string(), ""},
         "error: No such file or directory (os error 2)"},
    };
    for (auto& [req, want] : cases) EXPECT_EQ(outcome(file_operation(req)), want) << req.path;
    EXPECT_EQ(test::FilesHome::read(h.dir() / "Data/Photos.zip"), "existing");
    EXPECT_EQ(test::zip_names(h.dir() / "Data/Photos (1).zip"), std::vector<std::string>{"p1.jpg"});
    EXPECT_EQ(test::zip_names(h.dir() / "Data/report.pdf.zip"),
              std::vector<std::string>{"report.pdf"});
    EXPECT_FALSE(fs::exists(h.dir() / "Data/none.zip"));

    h.env.set("ZR_MAX_UPLOAD_BYTES", "1");
    EXPECT_EQ(outcome(file_operation({"compress", (h.dir() / "Data/report.pdf").string(), ""})),
              "error: archive source exceeds transfer quota");
    EXPECT_FALSE(fs::exists(h.dir() / "Data/report.pdf (1).zip"));
}

TEST(FileOperation, ProtectedPlacesAreRefused) {
    test::FilesHome h;
    fs::create_directories(h.home.data_dir());
    auto cfg = h.file("../appdata/Vemto/agent.json", "{}");
    h.link("cfg", h.home.appdata());
    const FileOpRequest refused[] = {
        {"delete", cfg.string(), ""},
        {"delete", h.home.appdata().string(), ""},
        {"delete", (h.dir() / "cfg/Vemto").string(), ""},
        {"rename", cfg.string(), "x.json"},
        {"rename", h.home.appdata().string(), "elsewhere"},
        {"compress", h.home.appdata().string(), ""},
        {"compress", (h.dir() / "cfg/Vemto/agent.json").string(), ""},
        {"mkdir", h.home.data_dir().string(), "sub"},
        {"delete", (h.dir() / ".vemto/uploads").string(), ""},
    };
    for (auto& r : refused)
        EXPECT_EQ(outcome(file_operation(r)), "error: that location is protected")
            << r.op << " " << r.path;
    EXPECT_EQ(test::FilesHome::read(cfg), "{}");
    // Deleting the link itself would not take the folder, but it is refused like the folder.
    EXPECT_EQ(outcome(file_operation({"mkdir", h.dir().string(), "fine"})),
              "ok: Created folder fine");
}

TEST(FileOperation, ANulInAPathOrANameIsRefusedAndNothingIsTouched) {
    test::FilesHome h;
    auto f = h.folder("F");
    h.file("F/a.txt", "A");
    const std::string nul(1, '\0');
    const std::string cut = (f / "a.txt").string() + nul + "tail";
    struct Case {
        FileOpRequest req;
        std::string want;
    };
    const Case cases[] = {
        // The system call would have made "F/x" and the reply named "x\0y".
        {{"mkdir", f.string(), "x" + nul + "y"}, "error: that name isn't allowed"},
        {{"mkdir", f.string() + nul + "/elsewhere", "x"},
         "error: " + std::string(NUL_IN_PATH_ERROR)},
        {{"rename", (f / "a.txt").string(), "b" + nul + ".txt"}, "error: that name isn't allowed"},
        {{"rename", cut, "b.txt"}, "error: " + std::string(NUL_IN_PATH_ERROR)},
        {{"delete", cut, ""}, "error: " + std::string(NUL_IN_PATH_ERROR)},
        {{"compress", cut, ""}, "error: " + std::string(NUL_IN_PATH_ERROR)},
    };
    for (auto& c : cases) EXPECT_EQ(outcome(file_operation(c.req)), c.want) << c.req.op;
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(f)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
}

TEST(ZipFolderForDownload, AnUnnamedPrivateArchiveOfTheOpenedFolder) {
    test::FilesHome h;
    h.file("Data/Photos/p.jpg", "p");
    auto folder = open_item(h.dir() / "Data/Photos");
    ASSERT_TRUE(folder);
    auto a = zip_folder_for_download(*folder, (h.dir() / "Data/Photos").string());
    auto b = zip_folder_for_download(*folder, (h.dir() / "Data/Photos").string());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->name, "Photos.zip");
    EXPECT_NE(a->path, b->path);
    EXPECT_EQ(a->path.parent_path(), temp_archive_folder());
    EXPECT_EQ(temp_archive_folder().parent_path(), h.home.tmp());
    EXPECT_EQ(a->path.filename().string().rfind("vemto-", 0), 0u);
    EXPECT_FALSE(fs::exists(a->path)) << "a crash leaves no archive behind";
    struct stat st {};
    ASSERT_EQ(::fstat(a->file.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    ASSERT_EQ(::read(a->file.get(), bytes.data(), bytes.size()), st.st_size);
    auto copy = h.dir() / "copy.zip";
    std::ofstream(copy, std::ios::binary) << bytes;
    EXPECT_EQ(test::zip_names(copy), std::vector<std::string>{"p.jpg"});
}

}  // namespace
}  // namespace zr::files
