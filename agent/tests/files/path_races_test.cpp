// What a viewer or a fleet request reaches is judged on what was opened: names swapped while a
// folder is zipped or a file is opened, a bind mount of the data folder and a hard link to its
// files never hand out the agent's data.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "files/archive.hpp"
#include "files/child_setting.hpp"
#include "files/download.hpp"
#include "files/fake_sink.hpp"
#include "files/file_ops.hpp"
#include "files/fixture_tree.hpp"
#include "files/listing.hpp"
#include "files/zip_reader.hpp"
#include "fleet/fleet_files.hpp"
#include "support/async_test_util.hpp"

namespace zr::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* SECRET = R"({"key":"the-device-key"})";
constexpr const char* PROTECTED = "that location is protected";

// The home as the attacker's finding laid it out: ~/x/A/cfg/Vemto/agent.json is a harmless
// look-alike, and ~/x/.B/cfg is a link the user already has to the folder above the data folder.
// Swapping A and .B makes the same text name the agent's own agent.json.
struct SwapTree {
    test::FilesHome h;
    fs::path x = h.dir() / "x";
    fs::path a = x / "A";
    fs::path b = x / ".B";
    fs::path decoy = a / "cfg" / "Vemto" / "agent.json";

    SwapTree() {
        fs::create_directories(h.home.data_dir());
        h.file("../appdata/Vemto/agent.json", SECRET);
        h.file("x/A/cfg/Vemto/agent.json", "look-alike");
        // Files archived after Vemto was listed and before it is entered: the time in which a
        // swap goes unseen.
        for (int f = 0; f < 300; ++f) h.file(fmt::format("x/A/cfg/f{}.txt", f), "filler");
        h.link("x/.B/cfg", h.home.appdata());
    }
};

// Swaps two names over and over until it is destroyed.
class Swapper {
  public:
    Swapper(fs::path one, fs::path two) : one_(std::move(one)), two_(std::move(two)) {
        thread_ = std::thread([this] {
            auto parked = one_.parent_path() / ".parked";
            while (!stop_) {
                if (::renameat2(AT_FDCWD, one_.c_str(), AT_FDCWD, two_.c_str(), RENAME_EXCHANGE) ==
                    0)
                    continue;
                // A file system without the exchange: three renames do it.
                ::rename(one_.c_str(), parked.c_str());
                ::rename(two_.c_str(), one_.c_str());
                ::rename(parked.c_str(), two_.c_str());
            }
        });
    }
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }

  private:
    fs::path one_, two_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(PathRaces, AFolderArchiveNeverFollowsANameSwappedWhileItIsWalked) {
    SwapTree t;
    // A swap seen as a changed tree fails an archive: enough of them must get made.
    constexpr int ARCHIVES = 100;
    constexpr int ATTEMPTS = 1000;
    int archived = 0;
    std::vector<std::string> leaked;
    {
        Swapper swap(t.a, t.b);
        for (int i = 0; i < ATTEMPTS && archived < ARCHIVES; ++i) {
            auto out = t.h.dir() / fmt::format("out{}.zip", i);
            if (!zip_folder(t.x, out)) continue;
            ++archived;
            for (auto& e : test::read_zip(out))
                if (e.data == SECRET) leaked.push_back(fmt::format("archive {}: {}", i, e.name));
            fs::remove(out);
        }
    }
    EXPECT_EQ(leaked, std::vector<std::string>{});
    EXPECT_EQ(archived, ARCHIVES);
}

TEST(PathRaces, ADownloadSendsWhatWasJudgedWhileNamesAreSwapped) {
    SwapTree t;
    Runtime rt{2, 2};
    constexpr int ATTEMPTS = 1500;
    int sent = 0, leaked = 0;
    {
        Swapper swap(t.a, t.b);
        for (int i = 0; i < ATTEMPTS; ++i) {
            auto sink = std::make_shared<FakeSink>();
            auto cancel = std::make_shared<std::atomic<bool>>(false);
            test::run_coro(rt, download_sender(t.decoy.string(), "d", sink, cancel, 0, false));
            auto r = split(sink->all());
            if (r.data == SECRET) ++leaked;
            if (!r.flags.empty()) ++sent;
        }
    }
    EXPECT_EQ(leaked, 0);
    EXPECT_GT(sent, 0);
}

// Every road a viewer or a fleet request has to a file, through a bind mount of the data
// folder, a bind mount of the folder above it and a hard link to agent.json.
TEST(PathRaces, BindMountsAndHardLinksOfTheDataFolderStayProtected) {
    test::FilesHome h;
    fs::create_directories(h.home.data_dir());
    h.file("../appdata/Vemto/agent.json", SECRET);
    h.file("../appdata/notes.txt", "fine");
    auto seen = h.folder("seen");    // the data folder again
    auto above = h.folder("above");  // the folder that holds it
    auto hard = h.dir() / "hard.json";
    ASSERT_EQ(::link((h.home.data_dir() / "agent.json").c_str(), hard.c_str()), 0);

    auto outcome = test::run_in_child(test::ChildSetting::mount_namespace, [&]() -> std::string {
        if (::mount(h.home.data_dir().c_str(), seen.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(h.home.appdata().c_str(), above.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("bind mount: ") + std::strerror(errno);
        std::string wrong;
        auto expect = [&](bool held, const std::string& what) {
            if (!held) wrong += what + "\n";
        };
        const json refused{{"error", PROTECTED}};
        for (auto p : {seen / "agent.json", above / "Vemto" / "agent.json", hard}) {
            auto r = fleet::fleet_read({{"path", p.string()}});
            expect(r == refused, "fleet read " + p.string() + " -> " + r.dump());
        }
        expect(fleet::fleet_ls({{"path", seen.string()}})["items"] == json::array(),
               "fleet ls of the bound data folder lists it");
        auto ls_above = fleet::fleet_ls({{"path", above.string()}});
        expect(ls_above["items"].size() == 1 && ls_above["items"][0]["name"] == "notes.txt",
               "fleet ls above: " + ls_above.dump());

        expect(list_directory(seen.string())["error"] == PROTECTED, "ls of the bound data folder");
        auto listed = list_directory(above.string())["entries"];
        expect(listed.size() == 1 && listed[0]["name"] == "notes.txt",
               "ls above: " + listed.dump());
        expect(folder_totals(seen.string()).error == std::string(PROTECTED), "stat of it");
        expect(folder_totals(above.string()).files == 1, "stat above counts the data folder");

        auto zipped = h.dir() / "above.zip";
        expect(zip_folder(above, zipped) &&
                   test::zip_names(zipped) == std::vector<std::string>{"notes.txt"},
               "archive above");
        auto refused_zip = zip_folder(seen, h.dir() / "seen.zip");
        expect(!refused_zip && refused_zip.error().text() == PROTECTED, "archive of it");
        for (auto p : {seen / "agent.json", hard}) {
            auto moved = file_operation({"delete", p.string(), ""});
            expect(!moved && moved.error().text() == PROTECTED, "delete " + p.string());
        }

        Runtime rt{1, 1};
        for (auto p : {seen / "agent.json", above / "Vemto" / "agent.json", hard}) {
            auto sink = std::make_shared<FakeSink>();
            auto cancel = std::make_shared<std::atomic<bool>>(false);
            test::run_coro(rt, download_sender(p.string(), "d", sink, cancel, 0, true));
            auto r = split(sink->all());
            expect(r.texts.size() == 1 && r.texts[0]["error"] == PROTECTED,
                   "download " + p.string());
        }
        return wrong;
    });
    ASSERT_TRUE(outcome.entered) << outcome.text;
    EXPECT_EQ(outcome.text, "");
}

}  // namespace
}  // namespace zr::files
