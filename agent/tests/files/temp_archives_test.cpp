#include "files/temp_archives.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "files/fixture_tree.hpp"

namespace zr::files {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(TempArchives, TheSweepTakesWhatEarlierRunsLeftAndNothingElse) {
    test::FilesHome h;
    const std::string old = "vemto-0b6f2c1e-8a53-4d0e-9a57-2b8e4f1c9d30.zip";
    const std::string named = "vemto-5d1e9c7a-3f42-4b18-8e6d-a1c2b3d4e5f6.zip";
    fs::create_directories(temp_archive_folder());
    std::ofstream(h.home.tmp() / old) << "world-readable, from an older run";
    std::ofstream(temp_archive_folder() / named) << "left by a crash";
    std::ofstream(h.home.tmp() / "vemto-notes.zip") << "not one of ours";
    fs::create_directory(h.home.tmp() / "vemto-6d1e9c7a-3f42-4b18-8e6d-a1c2b3d4e5f6.zip");
    fs::create_symlink(h.dir() / "elsewhere",
                       h.home.tmp() / "vemto-7d1e9c7a-3f42-4b18-8e6d-a1c2b3d4e5f6.zip");

    sweep_stale_archives();
    EXPECT_EQ(
        names_in(h.home.tmp()),
        (std::set<std::string>{"vemto-6d1e9c7a-3f42-4b18-8e6d-a1c2b3d4e5f6.zip",
                               "vemto-7d1e9c7a-3f42-4b18-8e6d-a1c2b3d4e5f6.zip",
                               temp_archive_folder().filename().string(), "vemto-notes.zip"}));
    EXPECT_TRUE(fs::is_empty(temp_archive_folder()));
}

TEST(TempArchives, PrivateFolderOrNone) {
    test::FilesHome h;
    // Taken by a link (another user's squat looks the same): no archive goes there.
    fs::create_symlink(h.dir(), temp_archive_folder());
    const auto before = names_in(h.dir());
    auto refused = create_temp_archive();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              temp_archive_folder().string() + " is not a folder of this user");
    EXPECT_EQ(names_in(h.dir()), before);

    // A folder of this user left open to others is closed again.
    fs::remove(temp_archive_folder());
    fs::create_directory(temp_archive_folder());
    ::chmod(temp_archive_folder().c_str(), 0755);
    auto made = create_temp_archive();
    ASSERT_TRUE(made);
    struct stat st {};
    ASSERT_EQ(::stat(temp_archive_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::fstat(made->fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u) << "unnamed once made";
}

}  // namespace
}  // namespace zr::files
