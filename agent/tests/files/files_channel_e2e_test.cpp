// The files channel of the real agent, driven by the test viewer through the stand-in service.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <thread>

#include "files/fixture_tree.hpp"
#include "files/zip_reader.hpp"
#include "support/enrolled.hpp"
#include "viewer/files_client.hpp"

namespace zr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FilesClient;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

struct FilesSession {
    RunningAgent a;
    std::shared_ptr<testing::TestViewer> v;
    std::shared_ptr<FilesClient> files;
    fs::path home = a.home.home();

    FilesSession() {
        v = a.join(json::array({"view", "files", "unattended"}), "files");
        if (!v || !v->wait_channel_open("files", 20s)) return;
        files = FilesClient::attach(v->channel("files"));
    }
};

TEST(FilesChannelRun, BrowsingAndFileOperations) {
    FilesSession s;
    ASSERT_TRUE(s.files) << s.a.agent->out();
    write(s.home / "Data/b.txt", "12345");
    write(s.home / "Data/.secret", "x");
    fs::create_directories(s.home / "Data/Sub");

    // Malformed requests get no reply: the next reply answers the "ls" behind them.
    for (auto bad : {"not json", R"({"t":"LS"})", R"({"t":3})", R"({"path":"x"})"})
        ASSERT_TRUE(s.v->send_text("files", bad));
    ASSERT_TRUE(s.files->send({{"t", "ls"}, {"path", (s.home / "Data").string()}}));
    auto ls = s.files->next_text(10s);
    ASSERT_TRUE(ls);
    EXPECT_EQ(to_compact(*ls),
              to_compact(json{{"t", "ls-result"},
                              {"path", (s.home / "Data").string()},
                              {"parent", s.home.string()},
                              {"entries",
                               {{{"dir", true}, {"name", "Sub"}, {"size", 0}},
                                {{"dir", false}, {"name", "b.txt"}, {"size", 5}}}}}));

    ASSERT_TRUE(s.files->send({{"t", "stat"}}));
    ASSERT_TRUE(s.files->send({{"t", "stat"}, {"path", (s.home / "Data").string()}}));
    auto empty = s.files->next_text(10s);
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["path"], "");
    EXPECT_EQ((*empty)["files"], 0);
    auto totals = s.files->next_text(10s);
    ASSERT_TRUE(totals);
    EXPECT_EQ(to_compact(*totals), to_compact(json{{"t", "stat-result"},
                                                   {"path", (s.home / "Data").string()},
                                                   {"files", 2},
                                                   {"dirs", 1},
                                                   {"bytes", 6},
                                                   {"capped", false}}));

    // Two operations back to back are answered in order.
    ASSERT_TRUE(
        s.files->send({{"t", "mkdir"}, {"path", (s.home / "Data").string()}, {"name", " New "}}));
    ASSERT_TRUE(
        s.files->send({{"t", "mkdir"}, {"path", (s.home / "Data").string()}, {"name", "New"}}));
    ASSERT_TRUE(s.files->send({{"t", "delete"}, {"path", (s.home / "Data/b.txt").string()}}));
    ASSERT_TRUE(s.files->send({{"t", "delete"}, {"path", s.a.home.data_dir().string()}}));
    const char* want[] = {
        R"({"message":"Created folder New","ok":true,"t":"fileop"})",
        R"({"error":"that folder already exists","ok":false,"t":"fileop"})",
        R"({"message":"Moved b.txt to Trash","ok":true,"t":"fileop"})",
        R"({"error":"that location is protected","ok":false,"t":"fileop"})",
    };
    for (auto* w : want) {
        auto r = s.files->next_text(10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(to_compact(*r), w);
    }
    EXPECT_TRUE(fs::exists(s.home / ".local/share/Trash/files/b.txt"));
    EXPECT_TRUE(fs::exists(s.a.home.data_dir() / "agent.json"));
    EXPECT_TRUE(s.a.agent->wait_line_containing("file op failed: that folder already exists", 5s));
}

TEST(FilesChannelRun, DownloadsPlainChecksummedResumedAndFolders) {
    FilesSession s;
    ASSERT_TRUE(s.files) << s.a.agent->out();
    struct Case {
        const char* name;
        size_t size;
    };
    const Case files[] = {{"empty.bin", 0},
                          {"one-chunk.bin", 15999},
                          {"two-chunks.bin", 16000},
                          {"big.bin", 3000000}};
    unsigned seed = 1;
    for (auto& f : files) {
        auto path = s.home / "dl" / f.name;
        auto bytes = random_bytes(f.size, seed++);
        write(path, bytes);
        const auto expected = sha256sum(path);
        ASSERT_EQ(expected.size(), 64u);
        for (bool checksummed : {false, true}) {
            json req = {{"t", "download"}, {"path", path.string()}, {"id", f.name}};
            if (checksummed) req["protocol"] = 2;
            auto d = s.files->download(req, 30s);
            ASSERT_TRUE(d.ended) << f.name;
            EXPECT_TRUE(d.problems.empty()) << f.name << ": " << d.problems.front();
            EXPECT_FALSE(d.error) << d.error->dump();
            EXPECT_EQ(d.data, bytes) << f.name;
            EXPECT_EQ(d.sha256, expected) << f.name;
            ASSERT_TRUE(d.begin);
            EXPECT_EQ((*d.begin)["size"], f.size);
            EXPECT_EQ((*d.begin)["name"], f.name);
            if (checksummed) {
                EXPECT_EQ((*d.begin)["sha256"], expected);
                ASSERT_TRUE(d.done);
                EXPECT_EQ((*d.done)["sha256"], expected);
                EXPECT_EQ((*d.done)["id"], f.name);
            } else {
                EXPECT_FALSE(d.begin->contains("id"));
            }
        }
    }

    // Resume from an offset, in both modes; the checksum keys of every spelling count.
    auto big = s.home / "dl/big.bin";
    auto bytes = FilesHome::read(big);
    for (auto req : {json{{"t", "download"}, {"path", big.string()}, {"offset", 1234567}},
                     json{{"t", "download"},
                          {"path", big.string()},
                          {"offset", 1234567},
                          {"checksum", "sha256"}},
                     json{{"t", "download"},
                          {"path", big.string()},
                          {"offset", 1234567},
                          {"chunkChecksum", "sha256"}}}) {
        auto d = s.files->download(req, 30s);
        EXPECT_TRUE(d.problems.empty()) << req.dump();
        EXPECT_EQ(d.data, bytes.substr(1234567)) << req.dump();
        if (req.contains("checksum") || req.contains("chunkChecksum")) {
            ASSERT_TRUE(d.done);
            EXPECT_EQ((*d.done)["sha256"], sha256sum(big));
            // Without an id the agent names the download with a fresh UUID.
            EXPECT_EQ((*d.done)["id"].get<std::string>().size(), 36u);
        }
    }
    auto past = s.files->download(
        {{"t", "download"}, {"path", big.string()}, {"offset", 3000001}, {"id", "p"}}, 10s);
    ASSERT_TRUE(past.error);
    EXPECT_EQ(
        to_compact(*past.error),
        R"({"error":"resume offset is beyond the end of the file","id":"p","t":"download-error"})");

    // A folder comes as a zip archive that unpacks to the same tree.
    write(s.home / "Tree/a.txt", "alpha");
    write(s.home / "Tree/sub/b.bin", random_bytes(70000, 9));
    write(s.home / "Tree/sub/deeper/c.txt", "");
    write(s.home / "Tree/.git/HEAD", "hidden");
    auto d = s.files->download(
        {{"t", "download"}, {"path", (s.home / "Tree").string()}, {"id", "z"}, {"protocol", 2}},
        30s);
    ASSERT_TRUE(d.done) << (d.error ? d.error->dump() : "");
    EXPECT_EQ(to_compact(d.texts[0]), R"({"id":"z","t":"download-zipping"})");
    EXPECT_EQ((*d.begin)["name"], "Tree.zip");
    auto got = s.a.home.root() / "got.zip";
    write(got, d.data);
    std::map<std::string, std::string> tree;
    for (auto& e : read_zip(got)) tree[e.name] = e.data;
    EXPECT_EQ(tree, (std::map<std::string, std::string>{{"a.txt", "alpha"},
                                                        {"sub/", ""},
                                                        {"sub/b.bin", random_bytes(70000, 9)},
                                                        {"sub/deeper/", ""},
                                                        {"sub/deeper/c.txt", ""}}));
    // The agent's own data folder never leaves the machine.
    auto cfg = s.files->download(
        {{"t", "download"}, {"path", (s.a.home.data_dir() / "agent.json").string()}, {"id", "k"}},
        10s);
    ASSERT_TRUE(cfg.error);
    EXPECT_EQ((*cfg.error)["error"], "that location is protected");
}

TEST(FilesChannelRun, CancelAndSupersede) {
    FilesSession s;
    ASSERT_TRUE(s.files) << s.a.agent->out();
    auto big = s.home / "huge.bin";
    write(big, random_bytes(64 << 20, 3));
    auto small = s.home / "small.txt";
    write(small, "small file");

    // Cancel by id: the download stops without "download-done" or "download-error".
    ASSERT_TRUE(
        s.files->send({{"t", "download"}, {"path", big.string()}, {"id", "c1"}, {"protocol", 2}}));
    ASSERT_TRUE(s.files->next_text(10s));  // download-begin
    ASSERT_TRUE(s.files->send({{"t", "download-cancel"}, {"id", "other"}}));
    ASSERT_TRUE(s.files->send({{"t", "download-cancel"}, {"id", "c1"}}));
    ASSERT_TRUE(s.a.agent->wait_line_containing("download canceled by viewer", 10s));
    // Whether "stopped early" is logged depends on where the flag is seen: a chunk waiting for
    // the channel to drain stops without the line.
    // The next download follows the stopped one's last frame.
    auto next = s.files->download(
        {{"t", "download"}, {"path", small.string()}, {"id", "n1"}, {"protocol", 2}}, 30s, true,
        "n1");
    ASSERT_TRUE(next.done);
    EXPECT_TRUE(next.problems.empty());
    EXPECT_EQ(next.data, "small file");
    for (auto& t : next.skipped) EXPECT_EQ(t["t"], "download-chunk") << t.dump();
    EXPECT_LT(next.skipped_frames * 16000, size_t{64} << 20)
        << "the canceled download stopped early";

    // Supersede: a second "download" stops the first, which says nothing more.
    ASSERT_TRUE(s.files->send({{"t", "download"}, {"path", big.string()}, {"id", "s1"}}));
    auto first = s.files->next_text(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(to_compact(*first), R"({"name":"huge.bin","size":67108864,"t":"download-begin"})");
    ASSERT_TRUE(s.files->send(
        {{"t", "download"}, {"path", small.string()}, {"id", "s2"}, {"protocol", 2}}));
    auto second = s.files->receive_download(60s, true, "s2");
    ASSERT_TRUE(second.done);
    EXPECT_TRUE(second.problems.empty());
    EXPECT_EQ(second.data, "small file");
    EXPECT_TRUE(second.skipped.empty()) << "the superseded download sent no more texts";
    EXPECT_LT(second.skipped_frames * 16000, size_t{64} << 20);
}

// A session that only moved files says so in the receipt: each whole transfer by name, a repeat
// counted, and nothing for a download that failed.
TEST(FilesChannelRun, TransfersAreInTheReceipt) {
    FilesSession s;
    ASSERT_TRUE(s.files) << s.a.agent->out();
    write(s.home / "report.txt", "quarterly");
    for (bool checksummed : {false, true}) {
        json req = {{"t", "download"}, {"path", (s.home / "report.txt").string()}, {"id", "r"}};
        if (checksummed) req["protocol"] = 2;
        auto d = s.files->download(req, 30s);
        ASSERT_TRUE(d.ended);
        ASSERT_FALSE(d.error) << d.error->dump();
    }
    auto missing = s.files->download(
        {{"t", "download"}, {"path", (s.home / "gone.txt").string()}, {"id", "g"}}, 10s);
    ASSERT_TRUE(missing.error);

    ASSERT_TRUE(s.files->send(
        {{"t", "upload-begin"}, {"id", "u"}, {"name", "photo.jpg"}, {"size", 4}, {"protocol", 2}}));
    auto ready = s.files->next_text(10s);
    ASSERT_TRUE(ready);
    ASSERT_EQ((*ready)["t"], "upload-ready") << ready->dump();
    ASSERT_TRUE(s.files->send_upload("jpeg", 0, 4, true));
    auto done = s.files->next_text(10s);
    ASSERT_TRUE(done);
    ASSERT_EQ((*done)["ok"], true) << done->dump();

    s.v->leave();
    std::string receipt;
    for (int i = 0; i < 200 && receipt.find("Someone connected") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        receipt = s.a.receipt();
    }
    EXPECT_NE(receipt.find("  Copied \u201creport.txt\u201d from this computer. \u00d72\n"
                           "  Copied \u201cphoto.jpg\u201d to this computer.\n"),
              std::string::npos)
        << receipt;
    EXPECT_EQ(receipt.find("gone.txt"), std::string::npos) << receipt;
    EXPECT_EQ(receipt.find("Nothing was changed"), std::string::npos) << receipt;
}

// A folder of 20,000 entries is far more than one message: the test viewer joins the parts.
TEST(FilesChannelRun, LargeFolderListsInFull) {
    FilesSession s;
    ASSERT_TRUE(s.files) << s.a.agent->out();
    const auto big = s.home / "big";
    fs::create_directories(big);
    for (int i = 0; i < 20000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "entry-%05d.dat", i);
        std::ofstream(big / name).flush();
    }
    ASSERT_TRUE(s.files->send({{"t", "ls"}, {"path", big.string()}}));
    auto ls = s.files->next_listing(60s);
    ASSERT_TRUE(ls) << s.a.agent->out();
    EXPECT_GT((*ls)["parts"], 1);
    ASSERT_EQ((*ls)["entries"].size(), 20000u);
    EXPECT_EQ((*ls)["entries"][0]["name"], "entry-00000.dat");
    EXPECT_EQ((*ls)["entries"][19999]["name"], "entry-19999.dat");
    EXPECT_EQ((*ls)["path"], big.string());
}

}  // namespace
}  // namespace zr::test
