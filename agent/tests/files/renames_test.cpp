#include "files/renames.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include "files/child_setting.hpp"
#include "files/file_ops.hpp"
#include "files/fixture_tree.hpp"
#include "fleet/side_effects.hpp"

namespace zr::files {
namespace {

namespace fs = std::filesystem;

// Where the file system cannot refuse a replacement (FUSE without rename2, NFS), renameat2 with
// RENAME_NOREPLACE fails with EINVAL: renames, moves to the trash and fleet renames still work,
// and still never replace what is there.
TEST(RenameNoReplace, WorksAndRefusesWhereTheFileSystemHasNoFlagForIt) {
    test::FilesHome h;
    auto d = h.folder("d");
    h.file("d/a.txt", "A");
    h.file("d/folder/inner.txt", "I");
    h.file("d/taken.txt", "T");
    h.folder("d/empty");
    h.folder("d/full/x");
    h.file("d/b.txt", "B");
    h.file("d/c.txt", "C");
    h.file("d/trash-me.txt", "gone");
    h.file("d/trash-folder/t.txt", "t");
    auto receipts = h.folder("receipts");

    auto outcome = test::run_in_child(test::ChildSetting::no_rename_flags, [&]() -> std::string {
        std::string wrong;
        auto expect = [&](bool held, const std::string& what) {
            if (!held) wrong += what + "\n";
        };
        bool refused = ::renameat2(AT_FDCWD, (d / "c.txt").c_str(), AT_FDCWD,
                                   (d / "c2.txt").c_str(), RENAME_NOREPLACE) != 0 &&
                       errno == EINVAL;
        if (!refused) return "the filter did not refuse RENAME_NOREPLACE";

        auto text = [](const Result<std::string>& r) {
            return r ? *r : "error: " + r.error().text();
        };
        auto r = text(file_operation({"rename", (d / "a.txt").string(), "a2.txt"}));
        expect(r == "Renamed to a2.txt" && test::FilesHome::read(d / "a2.txt") == "A",
               "file rename: " + r);
        r = text(file_operation({"rename", (d / "folder").string(), "folder2"}));
        expect(r == "Renamed to folder2" && test::FilesHome::read(d / "folder2/inner.txt") == "I",
               "folder rename: " + r);
        r = text(file_operation({"delete", (d / "trash-me.txt").string(), ""}));
        expect(r == "Moved trash-me.txt to Trash" && !fs::exists(d / "trash-me.txt") &&
                   test::FilesHome::read(trash_dir() / "files/trash-me.txt") == "gone",
               "delete: " + r);
        r = text(file_operation({"delete", (d / "trash-folder").string(), ""}));
        expect(r == "Moved trash-folder to Trash" &&
                   fs::exists(trash_dir() / "files/trash-folder/t.txt"),
               "delete a folder: " + r);
        auto fleet = fleet::fleet_rename(
            {{"path", (d / "b.txt").string()}, {"name", "b2.txt"}, {"idempotencyKey", "k1"}},
            receipts);
        expect(fleet.value("ok", false) && test::FilesHome::read(d / "b2.txt") == "B",
               "fleet rename: " + fleet.dump());

        // Nothing that is there is ever replaced: a file, or a folder onto an empty one (which a
        // plain rename would replace).
        expect(rename_no_replace(d / "c.txt", d / "taken.txt") == EEXIST &&
                   test::FilesHome::read(d / "taken.txt") == "T" &&
                   test::FilesHome::read(d / "c.txt") == "C",
               "a file onto a file");
        expect(rename_no_replace(d / "folder2", d / "empty") == EEXIST &&
                   fs::is_empty(d / "empty") && fs::exists(d / "folder2/inner.txt"),
               "a folder onto an empty folder");
        expect(rename_no_replace(d / "folder2", d / "full") == EEXIST && fs::exists(d / "full/x") &&
                   fs::exists(d / "folder2/inner.txt"),
               "a folder onto a full folder");
        return wrong;
    });
    ASSERT_TRUE(outcome.entered) << outcome.text;
    EXPECT_EQ(outcome.text, "");
}

}  // namespace
}  // namespace zr::files
