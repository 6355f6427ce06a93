#include "files/paths.hpp"

#include <gtest/gtest.h>

#include "files/digest.hpp"
#include "files/fixture_tree.hpp"
#include "files/protected_places.hpp"

namespace zr::files {
namespace {

namespace fs = std::filesystem;

TEST(SafeJoin, KeepsPlainNamesAndRefusesEverythingElse) {
    const fs::path base = "/base/dir";
    struct Case {
        const char* rel;
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        {"a/b.txt", base / "a" / "b.txt"},
        {"a\\b.txt", base / "a" / "b.txt"},
        {"a/./b", base / "a" / "b"},
        {"a//b", base / "a" / "b"},
        {"a/../b", std::nullopt},
        {"..\\x", std::nullopt},
        {"\\x", std::nullopt},
        {"/x", std::nullopt},
        {"C:x", std::nullopt},
        {"./a", std::nullopt},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"a/..", std::nullopt},
        {"//", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(safe_join(base, c.rel), c.want) << c.rel;
    // The system call would stop at the NUL and act on "a".
    EXPECT_EQ(safe_join(base, std::string("a\0.txt", 6)), std::nullopt);
}

TEST(MaxUploadBytes, ReadsTheVariableAtEachCall) {
    test::EnvGuard env;
    struct Case {
        std::optional<std::string> value;
        uint64_t want;
    };
    const Case cases[] = {
        {"+5", 5},
        {"5", 5},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {std::nullopt, DEFAULT_MAX_UPLOAD_BYTES},
        {"", DEFAULT_MAX_UPLOAD_BYTES},
        {" 5", DEFAULT_MAX_UPLOAD_BYTES},
        {"5 ", DEFAULT_MAX_UPLOAD_BYTES},
        {"-5", DEFAULT_MAX_UPLOAD_BYTES},
        {"+", DEFAULT_MAX_UPLOAD_BYTES},
        {"++5", DEFAULT_MAX_UPLOAD_BYTES},
        {"18446744073709551616", DEFAULT_MAX_UPLOAD_BYTES},
    };
    for (auto& c : cases) {
        env.set("ZR_MAX_UPLOAD_BYTES", c.value);
        EXPECT_EQ(max_upload_bytes(), c.want) << c.value.value_or("(unset)");
    }
    EXPECT_EQ(DEFAULT_MAX_UPLOAD_BYTES, 21474836480ull);
}

TEST(HumanSize, UnitChosenBeforeRounding) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {20971520, "20.0 MB"},
        {21474836480ull, "20.0 GB"},
        {1099511627776ull, "1.0 TB"},
        {1ull << 60, "1048576.0 TB"},
    };
    for (auto& [n, want] : cases) EXPECT_EQ(human_size(n), want) << n;
}

TEST(Digests, HexAndKnownValues) {
    auto empty = sha256_bytes({});
    EXPECT_EQ(hex_lower(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(hex_lower(sha256_bytes({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()})),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const uint8_t raw[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex_lower(raw), "000fa0ff");

    test::FilesHome h;
    std::string big(200000, 'q');  // more than three reads
    auto f = h.file("big.bin", big);
    auto d = sha256_file(f);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, sha256_bytes({reinterpret_cast<const uint8_t*>(big.data()), big.size()}));
    auto missing = sha256_file(h.dir() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

json entry(std::optional<bool> dir, std::optional<std::string> name) {
    json e = json::object();
    if (dir) e["dir"] = *dir;
    if (name) e["name"] = *name;
    return e;
}

TEST(ListingOrder, FoldersFirstThenLowerCasedNames) {
    // Each pair is in order: a before b, and not b before a.
    const std::pair<json, json> ordered[] = {
        {entry(true, "b"), entry(false, "a")},
        {entry(false, "Apple"), entry(false, "banana")},
        {entry(false, "A"), entry(false, "b")},
        {entry(false, "ab"), entry(false, "abc")},
        {entry(false, std::nullopt), entry(false, "a")},
        {entry(true, "z"), entry(std::nullopt, "a")},
        {entry(false, "\xC3\x89t\xC3\xA9"), entry(false, "\xC3\xA9u")},  // Été (é+t) before éu
        {entry(false, "z"), entry(false, "\xC3\xA4")},  // UTF-8 bytes, not collation
    };
    for (auto& [a, b] : ordered) {
        EXPECT_TRUE(listing_order(a, b)) << a << " " << b;
        EXPECT_FALSE(listing_order(b, a)) << a << " " << b;
    }
    EXPECT_FALSE(listing_order(entry(false, "Same"), entry(false, "same")));
    EXPECT_FALSE(listing_order(entry(false, "same"), entry(false, "Same")));
    EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to two code points
    EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // ΟΣ: final sigma
}

TEST(PathParts, LastComponentAndParent) {
    struct Case {
        const char* path;
        std::optional<std::string> name;
        std::optional<fs::path> parent;
    };
    const Case cases[] = {
        {"/", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"/home/u", "u", "/home"},
        {"/home/u/", "u", "/home"},
        {"/a", "a", "/"},
        {"file", "file", ""},
        {"a/..", std::nullopt, "a"},
        {"a/b/.", "b", "a"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
        EXPECT_EQ(path_parent(c.path), c.parent) << c.path;
    }
}

TEST(UniquePath, NumbersTheStemAndKeepsTheLastExtension) {
    test::FilesHome h;
    EXPECT_EQ(unique_path(h.dir() / "free.txt"), h.dir() / "free.txt");
    h.file("x.tar.gz");
    EXPECT_EQ(unique_path(h.dir() / "x.tar.gz"), h.dir() / "x.tar (1).gz");
    h.file("report.pdf");
    h.file("report (1).pdf");
    EXPECT_EQ(unique_path(h.dir() / "report.pdf"), h.dir() / "report (2).pdf");
    h.folder("notes");
    EXPECT_EQ(unique_path(h.dir() / "notes"), h.dir() / "notes (1)");
    h.file(".bashrc");
    EXPECT_EQ(unique_path(h.dir() / ".bashrc"), h.dir() / ".bashrc (1)");
}

TEST(SiblingNamePath, RefusesBadNamesAndExistingTargets) {
    test::FilesHome h;
    auto item = h.file("dir/a.txt", "A");
    h.file("dir/taken.txt", "T");
    const char* refused[] = {"", "   ", "a/b", "a\\b", ".", "..", " .. ", "C:x"};
    for (auto* name : refused) {
        auto r = sibling_name_path(item, name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().text(), "that name isn't allowed") << name;
    }
    auto taken = sibling_name_path(item, "taken.txt");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), "something with that name already exists");
    EXPECT_EQ(test::FilesHome::read(h.dir() / "dir/taken.txt"), "T");
    EXPECT_EQ(sibling_name_path("/", "x").error().text(), "no parent directory");

    auto ok = sibling_name_path(item, " \tb.txt  ");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, h.dir() / "dir" / "b.txt");
    EXPECT_EQ(test::FilesHome::read(*ok), "A");
    EXPECT_FALSE(fs::exists(item));

    auto gone = sibling_name_path(h.dir() / "dir/none", "c");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "No such file or directory (os error 2)");
}

TEST(WithinHome, CanonicalFormAndNearestExistingAncestor) {
    test::FilesHome h;
    h.folder("docs");
    h.link("via", h.dir() / "docs");
    auto home = fs::canonical(h.dir());
    EXPECT_EQ(within_home(h.dir() / "docs/new.txt"), home / "docs" / "new.txt");
    EXPECT_EQ(within_home(h.dir() / "via/a/b.txt"), home / "docs" / "a" / "b.txt");
    EXPECT_EQ(within_home(h.dir()), home);
    EXPECT_EQ(within_home(h.dir() / "docs/../../outside"), std::nullopt);
    EXPECT_EQ(within_home(h.dir() / "nope/../../outside"), std::nullopt);
    EXPECT_EQ(within_home(h.dir() / "nope/../docs/new.txt"), std::nullopt);
    EXPECT_EQ(within_home(h.home.tmp() / "x"), std::nullopt);
    h.link("out", h.home.tmp());
    EXPECT_EQ(within_home(h.dir() / "out/x"), std::nullopt);
}

TEST(ProtectedPlaces, DataFolderKeyFileAndUploadStoreAfterLinks) {
    test::FilesHome h;
    fs::create_directories(h.home.data_dir());
    h.file("../appdata/Vemto/agent.json", "{}");
    h.link("cfg", h.home.appdata());
    h.folder(".vemto/uploads");
    h.file("plain/a.txt");
    auto key = h.home.xdg_config() / "zr-agent" / "protection.key";

    struct Case {
        fs::path path;
        bool is;       // is_protected
        bool touches;  // touches_protected
    };
    const Case cases[] = {
        {h.home.data_dir(), true, true},
        {h.home.data_dir() / "agent.json", true, true},
        {h.dir() / "cfg/Vemto/agent.json", true, true},
        {h.dir() / "cfg/Vemto/../Vemto/agent.json", true, true},
        {h.dir() / "cfg", false, true},
        {h.home.appdata(), false, true},
        {key, true, true},
        {key.parent_path(), false, true},
        {h.dir() / ".vemto/uploads/x.part", true, true},
        {h.dir() / ".vemto", false, true},
        {h.dir(), false, true},
        {h.dir() / "plain/a.txt", false, false},
        {h.dir() / "plain", false, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(is_protected(c.path), c.is) << c.path;
        EXPECT_EQ(touches_protected(c.path), c.touches) << c.path;
    }

    ProtectedFilter root(h.home.appdata());
    EXPECT_TRUE(root.excludes("Vemto"));
    EXPECT_FALSE(root.excludes("Other"));
    EXPECT_TRUE(root.child("Vemto").inside());
    ProtectedFilter home(h.dir());
    EXPECT_FALSE(home.excludes(".vemto"));
    EXPECT_TRUE(home.child(".vemto").excludes("uploads"));
    EXPECT_FALSE(home.child("plain").excludes("a.txt"));

    add_protected_place(h.dir() / "receipts");
    EXPECT_TRUE(is_protected(h.dir() / "receipts/r.json"));
}

}  // namespace
}  // namespace zr::files
