// The upload side of the files channel against a real store in a private home: who names an
// upload, what a refusal tells, what waiting uploads may block, and a begin behind the close.
#include "files/upload_channel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "files/digest.hpp"
#include "files/fixture_tree.hpp"
#include "files/upload_store.hpp"
#include "util/json.hpp"

namespace zr::files {
namespace {

namespace fs = std::filesystem;
using test::FilesHome;

// Keeps what the channel sends.
class RecordingSink final : public FilesSink {
  public:
    Result<void> send_text(std::string_view t) override {
        sent.push_back(*parse_json(std::string(t)));
        return {};
    }
    Result<void> send_binary(std::span<const uint8_t>) override { return {}; }
    uint64_t buffered_amount() const override { return 0; }
    bool closed() const override { return false; }
    std::vector<json> sent;
};

std::string sha_of(const std::string& s) {
    return hex_lower(sha256_bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
}

std::vector<uint8_t> chunk(uint64_t offset, const std::string& payload, bool final) {
    std::vector<uint8_t> c(41 + payload.size());
    c[0] = static_cast<uint8_t>(0x80 | (final ? 1 : 0));
    for (int i = 0; i < 8; ++i) c[1 + i] = static_cast<uint8_t>(offset >> (56 - 8 * i));
    auto d = sha256_bytes({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    std::copy(d.begin(), d.end(), c.begin() + 9);
    std::copy(payload.begin(), payload.end(), c.begin() + 41);
    return c;
}

struct Home {
    FilesHome home;
    fs::path root = fs::canonical(home.dir());
    UploadStore store{home.dir() / ".vemto" / "uploads",
                      {home.dir()},
                      [] { return uint64_t{1}; },
                      [] { return uint64_t{1} << 30; }};
};

// One viewer session's files channel.
struct Session {
    RecordingSink sink;
    UploadSlot slot;
    UploadChannel ch;
    Session(Home& h, std::string owner)
        : ch{owner.substr(0, 8), std::move(owner), sink, slot, h.store} {}
    json begin(json request) {
        request["t"] = "upload-begin";
        handle_upload_begin(ch, request);
        return sink.sent.back();
    }
    json send(const std::vector<uint8_t>& c) {
        const size_t before = sink.sent.size();
        handle_upload_chunk(ch, c);
        return sink.sent.size() > before ? sink.sent.back() : json();
    }
};

TEST(UploadChannel, IdsAreTheAgentsAndOffsetsStayWithTheirUpload) {
    Home h;
    const std::string body(3000, 'b');
    const json req = {{"id", "mine"},
                      {"name", "f.bin"},
                      {"size", body.size()},
                      {"protocol", 2},
                      {"sha256", sha_of(body)}};
    std::string id;
    {
        Session a(h, "session-a-0123456789");
        auto ready = a.begin(req);
        ASSERT_EQ(ready["t"], "upload-ready") << ready.dump();
        id = ready["id"];
        EXPECT_NE(id, "mine") << "a new upload is named by the agent";
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(ready["path"], (h.root / "f.bin").string());
        EXPECT_EQ(h.store.checkpoints()[id].lease_owner, "session-a-0123456789");
        EXPECT_TRUE(a.send(chunk(0, body.substr(0, 1000), false)).is_null());
        pause_upload_on_close(a.ch);
    }
    Session b(h, "session-b-0123456789");
    auto resume = req;
    resume["id"] = id;
    resume["resume"] = true;
    struct Case {
        const char* what;
        json change;
        const char* error;
        uint64_t offset;
    } cases[] = {
        // Only a request that names the upload's destination, size and digest learns its offset.
        {"another size",
         {{"size", 2999}},
         "resume id belongs to a different source or destination",
         0},
        {"another digest",
         {{"sha256", sha_of("x")}},
         "resume id belongs to a different source or destination",
         0},
        {"the same upload", {{"offset", 5}}, "resume offset is 5, not 1000", 1000},
    };
    for (auto& c : cases) {
        auto r = resume;
        r.update(c.change);
        auto refused = b.begin(r);
        EXPECT_EQ(refused["error"], c.error) << c.what;
        EXPECT_EQ(refused["offset"], c.offset) << c.what;
    }
    // A viewer-made id of a running upload is no handle on it: a begin without resume is new.
    auto fresh = b.begin(json{{"id", id}, {"name", "g.bin"}, {"size", 1}, {"protocol", 2}});
    ASSERT_EQ(fresh["t"], "upload-ready");
    EXPECT_NE(fresh["id"], id);
    // From a new session the upload resumes where it stood; a third session that aborts it
    // while it runs is told nothing of it.
    pause_upload_on_close(b.ch);
    Session c(h, "session-c-0123456789");
    auto ready = c.begin(resume);
    ASSERT_EQ(ready["t"], "upload-ready") << ready.dump();
    EXPECT_EQ(ready["id"], id);
    EXPECT_EQ(ready["offset"], 1000);
    Session d(h, "session-d-0123456789");
    handle_upload_abort(d.ch, {{"t", "upload-abort"}, {"id", id}});
    EXPECT_EQ(d.sink.sent.back()["error"], "upload checkpoint is still leased");
    EXPECT_EQ(d.sink.sent.back()["offset"], 0);
    auto done = c.send(chunk(1000, body.substr(1000), true));
    EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(FilesHome::read(h.root / "f.bin"), body);
}

// Uploads reset by a false whole-file digest go when the session moves on or leaves; plain
// uploads never wait behind resumable ones; one session holds few of the waiting places.
TEST(UploadChannel, WaitingUploadsDoNotBlockOthers) {
    Home h;
    {
        Session s(h, "session-liar-000000");
        for (int i = 0; i < 40; ++i) {
            const std::string body = "body " + std::to_string(i);
            auto ready = s.begin({{"name", "l" + std::to_string(i)},
                                  {"size", body.size()},
                                  {"protocol", 2},
                                  {"sha256", sha_of("not the body")}});
            ASSERT_EQ(ready["t"], "upload-ready") << i << ready.dump();
            auto done = s.send(chunk(0, body, true));
            ASSERT_EQ(done["error"], "whole-file SHA-256 mismatch; upload reset") << done.dump();
        }
        EXPECT_EQ(h.store.checkpoints().size(), 1u) << "only the last reset one waits";
        pause_upload_on_close(s.ch);
        EXPECT_EQ(h.store.checkpoints().size(), 0u) << "and it goes with its session";
    }
    // 32 uploads of other sessions wait with bytes committed.
    for (int i = 0; i < 32; ++i) {
        UploadRequest q;
        q.destination = h.home.dir() / ("w" + std::to_string(i));
        q.size = 10;
        q.lease_owner = "waiting-" + std::to_string(i / MAX_WAITING_UPLOADS_PER_SESSION);
        auto lease = h.store.begin_upload(q);
        ASSERT_TRUE(lease) << i << lease.error().text();
        ASSERT_EQ(::write(lease->file.get(), "12345", 5), 5);
        ASSERT_TRUE(h.store.commit_chunk(lease->id, q.lease_owner, 0, 5));
    }
    Session p(h, "session-plain-00000");
    auto ready = p.begin({{"name", "plain.txt"}, {"size", 2}});
    ASSERT_EQ(ready["t"], "upload-ready") << ready.dump();
    auto done = p.send({0x01, 'o', 'k'});
    EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(p.begin({{"name", "r.bin"}, {"size", 1}, {"protocol", 2}})["error"],
              "too many interrupted uploads are awaiting resume");
    // A session that already holds its share waits for nothing more, whatever is free.
    for (auto& [id, c] : h.store.checkpoints())
        if (c.lease_owner == "waiting-0") {
            ASSERT_TRUE(h.store.discard_upload(id));
            break;
        }
    UploadRequest q;
    q.destination = h.home.dir() / "x";
    q.lease_owner = "waiting-1";
    EXPECT_EQ(h.store.begin_upload(q).error().text(),
              "too many of this session's uploads are awaiting resume");
}

// A begin the channel's reader took after the close had begun would fill a slot nobody pauses.
TEST(UploadChannel, BeginBehindTheCloseIsRefused) {
    Home h;
    Session s(h, "session-closing-0000");
    pause_upload_on_close(s.ch);
    auto refused = s.begin({{"id", "late"}, {"name", "late.bin"}, {"size", 1}, {"protocol", 2}});
    EXPECT_EQ(refused["error"], "the files channel is closing");
    std::lock_guard lk(s.slot.mu);
    EXPECT_FALSE(s.slot.held);
    EXPECT_TRUE(h.store.checkpoints().empty());
}

}  // namespace
}  // namespace zr::files
