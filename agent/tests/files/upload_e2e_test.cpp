// Uploads into the real agent from the test viewer: checksummed chunks, refusals, and a resume
// after the viewer went away.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "files/digest.hpp"
#include "files/fixture_tree.hpp"
#include "support/enrolled.hpp"
#include "viewer/files_client.hpp"

namespace zr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FilesClient;

std::string sha_of(const std::string& s) {
    return files::hex_lower(
        files::sha256_bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

struct Viewer {
    std::shared_ptr<testing::TestViewer> v;
    std::shared_ptr<FilesClient> files;

    explicit Viewer(RunningAgent& a) {
        v = a.join(json::array({"view", "files", "unattended"}), "files");
        if (!v || !v->wait_channel_open("files", 20s)) return;
        files = FilesClient::attach(v->channel("files"));
    }
    json reply() {
        auto r = files->next_text(60s);
        return r ? *r : json();
    }
    // A reply to a request sent after everything before it: earlier chunks were handled.
    void settle() {
        ASSERT_TRUE(files->send({{"t", "stat"}, {"path", "/nonexistent"}}));
        EXPECT_EQ(reply()["t"], "stat-result");
    }
};

// The lease owner written in the store's checkpoint of `id`.
std::string lease_owner_of(const fs::path& home, const std::string& id) {
    for (auto& e : fs::directory_iterator(home / ".vemto" / "uploads")) {
        auto name = e.path().filename().string();
        if (name.starts_with(".vemto-upload-" + id + ".checkpoint-"))
            return parse_json(FilesHome::read(e.path()))->value("lease_owner", "");
    }
    return "";
}

// The one partial file of the store, when there is one.
std::optional<fs::path> partial_in(const fs::path& home) {
    for (auto& e : fs::directory_iterator(home / ".vemto" / "uploads"))
        if (e.path().extension() == ".part") return e.path();
    return std::nullopt;
}

TEST(UploadRun, ChecksummedPlainRefusedAndCorrupted) {
    RunningAgent a;
    Viewer s(a);
    ASSERT_TRUE(s.files) << a.agent->out();
    const auto home = fs::canonical(a.home.home());

    // Protocol 2 with a whole-file digest: the file on disk is what was sent.
    const auto data = random_bytes(3'000'000, 7);
    json begin = {{"t", "upload-begin"},           {"id", "up1"},         {"name", "big.bin"},
                  {"dir", (home / "Up").string()}, {"size", data.size()}, {"protocol", 2},
                  {"sha256", sha_of(data)}};
    ASSERT_TRUE(s.files->send(begin));
    auto ready = s.reply();
    // The agent names the upload; the viewer's id is no handle on anything.
    const std::string id = ready.value("id", "");
    EXPECT_NE(id, "up1");
    ready.erase("id");
    EXPECT_EQ(to_compact(ready), R"({"offset":0,"path":")" + (home / "Up/big.bin").string() +
                                     R"(","protocol":2,"rel":"big.bin","t":"upload-ready"})");
    // The lease is the session's, by the whole id the service gave it.
    EXPECT_EQ(lease_owner_of(home, id), s.v->session());
    EXPECT_GT(s.v->session().size(), 8u);
    ASSERT_TRUE(s.files->send_upload(data, 0, data.size(), true));
    auto done = s.reply();
    EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["bytes"], data.size());
    EXPECT_EQ(done["protocol"], 2);
    EXPECT_EQ(done["path"], (home / "Up/big.bin").string());
    EXPECT_EQ(done["sha256"], sha256sum(home / "Up/big.bin"));
    EXPECT_EQ(done["sha256"], sha_of(data));
    EXPECT_TRUE(a.agent->wait_line_containing("upload complete", 10s));

    // Without a mode an existing destination is reported and left alone.
    ASSERT_TRUE(s.files->send(begin));
    EXPECT_EQ(to_compact(s.reply()),
              R"({"id":"up1","name":"big.bin","path":")" + (home / "Up/big.bin").string() +
                  R"(","rel":"big.bin","size":3000000,"t":"upload-exists"})");
    // A folder outside the home is the home: the viewer is told where the file goes.
    const auto outside = fs::canonical(a.home.root());
    ASSERT_TRUE(s.files->send(
        {{"t", "upload-begin"}, {"name", "o.txt"}, {"dir", outside.string()}, {"size", 0}}));
    ready = s.reply();
    EXPECT_EQ(ready["path"], (home / "o.txt").string()) << ready.dump();
    const uint8_t last = 0x01;
    ASSERT_TRUE(s.files->send_binary({&last, 1}));
    EXPECT_EQ(s.reply()["path"], (home / "o.txt").string());
    // Nothing to abort is said so.
    ASSERT_TRUE(s.files->send({{"t", "upload-abort"}, {"id", "nope"}}));
    EXPECT_EQ(to_compact(s.reply()), R"({"id":"nope","removed":false,"t":"upload-aborted"})");
    // The agent's own places are never a destination.
    ASSERT_TRUE(s.files->send({{"t", "upload-begin"},
                               {"id", "evil"},
                               {"rel", ".vemto/uploads/x.part"},
                               {"size", 1},
                               {"mode", "overwrite"}}));
    EXPECT_EQ(s.reply()["error"], "that location is protected");

    // The plain framing: a flags byte, no checks; one byte with bit 0 ends it.
    ASSERT_TRUE(
        s.files->send({{"t", "upload-begin"}, {"id", "plain"}, {"name", "p.txt"}, {"size", 5}}));
    ready = s.reply();
    EXPECT_EQ(ready["t"], "upload-ready");
    EXPECT_EQ(ready["path"], (home / "p.txt").string());
    EXPECT_FALSE(ready.contains("offset"));
    const std::string hello("\x00hello", 6);
    ASSERT_TRUE(
        s.files->send_binary({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}));
    const uint8_t end = 0x01;
    ASSERT_TRUE(s.files->send_binary({&end, 1}));
    done = s.reply();
    EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["protocol"], 1);
    EXPECT_EQ(FilesHome::read(home / "p.txt"), "hello");

    // A corrupted chunk is refused and nothing of it is written; the upload goes on.
    const auto more = random_bytes(200'000, 8);
    ASSERT_TRUE(s.files->send({{"t", "upload-begin"},
                               {"id", "up2"},
                               {"name", "more.bin"},
                               {"size", more.size()},
                               {"checksum", "sha256"}}));
    const std::string up2 = s.reply().value("id", "");
    ASSERT_TRUE(s.files->send_upload(more, 0, 65000, false));
    auto spoilt =
        FilesClient::upload_chunk(65000, std::string_view(more).substr(65000, 65000), false, true);
    ASSERT_TRUE(s.files->send_binary(spoilt));
    EXPECT_EQ(to_compact(s.reply()), R"({"error":"chunk SHA-256 mismatch","id":")" + up2 +
                                         R"(","offset":65000,"t":"upload-nack"})");
    auto partial = partial_in(a.home.home());
    ASSERT_TRUE(partial);
    EXPECT_EQ(fs::file_size(*partial), 65000u);
    auto skipped =
        FilesClient::upload_chunk(130000, std::string_view(more).substr(130000, 10), false);
    ASSERT_TRUE(s.files->send_binary(skipped));
    EXPECT_EQ(s.reply()["error"], "unexpected chunk offset");
    ASSERT_TRUE(s.files->send_upload(more, 65000, more.size(), true));
    done = s.reply();
    EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["sha256"], sha256sum(home / "more.bin"));
    EXPECT_EQ(FilesHome::read(home / "more.bin"), more);
    EXPECT_FALSE(partial_in(a.home.home())) << "no partial file is left";
}

TEST(UploadRun, ClosedChannelResumesFromItsCheckpoint) {
    RunningAgent a;
    const auto home = fs::canonical(a.home.home());
    const auto data = random_bytes(5'000'000, 11);
    json begin = {{"t", "upload-begin"},
                  {"name", "r.bin"},
                  {"size", data.size()},
                  {"protocol", 2},
                  {"sha256", sha_of(data)}};
    const uint64_t sent = 2'000'000;  // not a multiple of the 1 MiB checkpoint step
    std::string id;
    {
        Viewer first(a);
        ASSERT_TRUE(first.files) << a.agent->out();
        ASSERT_TRUE(first.files->send(begin));
        auto ready = first.reply();
        EXPECT_EQ(ready["offset"], 0);
        id = ready.value("id", "");
        ASSERT_TRUE(first.files->send_upload(data, 0, sent, false));
        first.settle();
        first.v->leave();
    }
    ASSERT_TRUE(a.agent->wait_line_containing(
        "upload " + id + " paused at " + std::to_string(sent) + " bytes for resume", 60s))
        << a.agent->out();

    Viewer second(a);
    ASSERT_TRUE(second.files) << a.agent->out();
    begin["id"] = id;
    begin["resume"] = true;
    begin["offset"] = 5;
    ASSERT_TRUE(second.files->send(begin));
    auto refused = second.reply();
    EXPECT_EQ(refused["error"], "resume offset is 5, not 2000000");
    EXPECT_EQ(refused["offset"], sent);
    begin.erase("offset");
    ASSERT_TRUE(second.files->send(begin));
    EXPECT_EQ(to_compact(second.reply()),
              R"({"id":")" + id + R"(","offset":2000000,"path":")" + (home / "r.bin").string() +
                  R"(","protocol":2,"rel":"r.bin","t":"upload-ready"})");
    ASSERT_TRUE(second.files->send_upload(data, sent, data.size(), true));
    auto done = second.reply();
    EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["sha256"], sha256sum(home / "r.bin"));
    EXPECT_EQ(FilesHome::read(home / "r.bin"), data);
}

}  // namespace
}  // namespace zr::test
