// The upload store on disk: records read strictly, crash states laid out by hand and loaded,
// limits, expiry under a test clock, leases between sessions, and finishing.
#include "files/upload_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "files/digest.hpp"
#include "files/fixture_tree.hpp"

namespace zr::test {
namespace {

namespace fs = std::filesystem;
using namespace zr::files;

constexpr uint64_t NOW = 1'700'000'000'000;  // a fixed wall clock for every test
constexpr uint64_t GIB = 1ull << 30;
constexpr uint64_t MIB = 1ull << 20;

std::string sha_text(const std::string& bytes) {
    return hex_lower(sha256_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
}

// A home with the store folder and a clock and quota the test moves.
struct StoreHome {
    FilesHome home;
    fs::path folder = home.dir() / ".vemto" / "uploads";
    fs::path root = fs::canonical(home.dir());
    fs::path spool = home.home.root() / "spool";  // outside the home, like the real one
    uint64_t now = NOW;
    uint64_t quota = 20 * GIB;

    StoreHome() { fs::create_directories(folder); }

    std::unique_ptr<UploadStore> open() {
        return std::make_unique<UploadStore>(
            folder, std::vector<fs::path>{home.dir(), spool}, [this] { return now; },
            [this] { return quota; });
    }

    // A waiting upload laid out as a crash would leave it: its partial file and one generation.
    UploadCheckpoint lay_checkpoint(const std::string& id, uint64_t gen, uint64_t size,
                                    uint64_t written, uint64_t touched, uint64_t partial_len,
                                    std::string dest_name = "") {
        UploadCheckpoint c;
        c.generation = gen;
        c.id = id;
        c.temp_name = partial_file_name("0123456789abcdef01234567" + sha_text(id).substr(0, 8));
        c.dest = (root / (dest_name.empty() ? id + ".bin" : dest_name)).string();
        c.size = size;
        c.written = written;
        c.touched_ms = touched;
        c.lease_owner = "old-session";
        auto text = serialize_checkpoint(c);
        EXPECT_TRUE(text);
        std::ofstream(folder / checkpoint_file_name(id, gen)) << *text;
        sparse(folder / c.temp_name, partial_len);
        return c;
    }
    void lay_receipt(const std::string& id, const std::string& bytes, uint64_t touched) {
        auto dest = root / (id + ".done.bin");
        std::ofstream(dest, std::ios::binary) << bytes;
        UploadReceipt r{1, id, dest.string(), bytes.size(), sha_text(bytes), touched};
        std::ofstream(folder / receipt_file_name(id)) << *serialize_receipt(r);
    }
    static void sparse(const fs::path& p, uint64_t len) {
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(len)), 0);
        ::close(fd);
    }
    bool has(const std::string& name) const { return fs::exists(folder / name); }
    size_t count(std::string_view suffix) const {
        size_t n = 0;
        for (auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().ends_with(suffix)) ++n;
        return n;
    }
};

UploadRequest request(const StoreHome& h, std::string id, uint64_t size,
                      std::string owner = "session-a") {
    UploadRequest q;
    q.id = std::move(id);
    q.destination = h.home.dir() / "in" / (*q.id + ".bin");
    q.size = size;
    q.lease_owner = std::move(owner);
    return q;
}

Result<void> append(UploadLease& lease, const std::string& bytes) {
    if (::write(lease.file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return fail("short write");
    return {};
}

std::string error_of(const auto& r) {
    return r ? std::string("<ok>") : r.error().text();
}

TEST(UploadRecords, StrictReading) {
    const std::string good =
        R"({"version":1,"generation":2,"id":"a","temp_name":".vemto-upload-x.part","dest":"/h/a",)"
        R"("size":3,"written":1,"touched_ms":5,"source_sha256":null,"lease_owner":"s",)"
        R"("finishing_sha256":null})";
    struct Case {
        std::string text;
        const char* want;  // nullptr: accepted
    } cases[] = {
        {good, nullptr},
        {" \n" + good + "\t\r\n", nullptr},
        // The optional keys may be absent, and a stored mode is read.
        {R"({"version":1,"generation":2,"id":"a","temp_name":"t","dest":"/h/a","size":3,)"
         R"("written":1,"touched_ms":5,"lease_owner":"s","mode":"rename"})",
         nullptr},
        {good.substr(0, good.size() - 1) + R"(,"extra":1})", "unknown field `extra`"},
        {good.substr(0, good.size() - 1) + R"(,"id":"b"})", "duplicate field `id`"},
        {good + "x", "syntax error"},
        {R"({"version":1,"generation":2,"id":"a","temp_name":"t","dest":"/h/a","size":3,)"
         R"("written":1,"touched_ms":5})",
         "missing field `lease_owner`"},
        {R"({"version":4294967296,"generation":2,"id":"a","temp_name":"t","dest":"/h/a",)"
         R"("size":3,"written":1,"touched_ms":5,"lease_owner":"s"})",
         "invalid value for `version`"},
        {R"({"version":1,"generation":-2,"id":"a","temp_name":"t","dest":"/h/a","size":3,)"
         R"("written":1,"touched_ms":5,"lease_owner":"s"})",
         "invalid value for `generation`"},
        {R"({"version":1,"generation":2,"id":"a","temp_name":"t","dest":"/h/a","size":3.0,)"
         R"("written":1,"touched_ms":5,"lease_owner":"s"})",
         "invalid value for `size`"},
        {R"({"version":1,"generation":2,"id":"a","temp_name":"t","dest":"/h/a","size":3,)"
         R"("written":1,"touched_ms":5,"lease_owner":"s","mode":"merge"})",
         "invalid value for `mode`"},
        {"[1]", "expected an object"},
    };
    for (auto& c : cases) {
        auto r = parse_checkpoint(c.text);
        if (!c.want) {
            EXPECT_TRUE(r) << c.text << ": " << error_of(r);
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().text().starts_with("invalid upload checkpoint: "))
            << r.error().text();
        EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    }
    auto plain = parse_checkpoint(cases[2].text);
    EXPECT_FALSE(plain->source_sha256);
    EXPECT_EQ(plain->mode, UploadMode::rename);
    EXPECT_FALSE(parse_checkpoint(good)->mode) << "no mode key reads as ask";

    auto receipt = parse_receipt(R"({"version":1,"id":"a","dest":"/h/a","size":3,"touched_ms":5})");
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().text(), "invalid upload checkpoint: missing field `sha256`");

    // Written compactly, keys in their fixed order, mode last and only when not "ask".
    UploadCheckpoint c;
    c.id = "a";
    c.mode = UploadMode::overwrite;
    EXPECT_EQ(*serialize_checkpoint(c),
              R"({"version":1,"generation":0,"id":"a","temp_name":"","dest":"","size":0,)"
              R"("written":0,"touched_ms":0,"source_sha256":null,"lease_owner":"",)"
              R"("finishing_sha256":null,"mode":"overwrite"})");
    c.dest = "/h/\xff";
    EXPECT_EQ(error_of(serialize_checkpoint(c)), "path contains invalid UTF-8 characters");
}

TEST(UploadRecords, NamesAndTextRules) {
    struct NameCase {
        const char* name;
        std::optional<std::pair<std::string, uint64_t>> want;
    } names[] = {
        {".vemto-upload-abc.checkpoint-7.json", std::pair{std::string("abc"), uint64_t{7}}},
        {".vemto-upload-a_b-C.checkpoint-+18446744073709551615.json",
         std::pair{std::string("a_b-C"), UINT64_MAX}},
        {".vemto-upload-abc.checkpoint-18446744073709551616.json", std::nullopt},
        {".vemto-upload-abc.checkpoint-7.json.tmp", std::nullopt},
        {".vemto-upload-a.b.checkpoint-7.json", std::nullopt},
        {".vemto-upload-.checkpoint-7.json", std::nullopt},
        {".vemto-upload-abc.checkpoint-.json", std::nullopt},
        {".vemto-upload-abc.checkpoint--1.json", std::nullopt},
        {".vemto-upload-abc.done.json", std::nullopt},
    };
    for (auto& c : names) EXPECT_EQ(parse_checkpoint_name(c.name), c.want) << c.name;
    EXPECT_EQ(parse_receipt_name(".vemto-upload-abc.done.json"), "abc");
    for (auto* uuid : {"0f8e2a51-1c3b-4d5e-9f70-123456789abc", "0F8E2A511C3B4D5E9F70123456789ABC",
                       "{0f8e2a51-1c3b-4d5e-9f70-123456789abc}",
                       "urn:uuid:0f8e2a51-1c3b-4d5e-9f70-123456789abc"})
        EXPECT_TRUE(is_partial_name(std::string(".vemto-upload-") + uuid + ".part")) << uuid;
    EXPECT_FALSE(is_partial_name(".vemto-upload-not-a-uuid.part"));

    EXPECT_TRUE(valid_lease_owner("session é"));
    for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a\tb"),
                            std::string("a\x7f"), std::string("a\xc2\x85"), std::string("\xff")})
        EXPECT_FALSE(valid_lease_owner(bad)) << bad;
    EXPECT_EQ(*parse_whole_file_sha256(std::string(64, 'A'), true), std::string(64, 'a'));
    EXPECT_EQ(error_of(parse_whole_file_sha256(std::string(63, 'a'), false)),
              "invalid whole-file SHA-256");
    EXPECT_EQ(error_of(parse_whole_file_sha256(std::string(), true)),
              "resumable upload requires a whole-file SHA-256");
}

TEST(UploadRecords, CheckpointGenerationsAndSizeLimit) {
    StoreHome h;
    UploadCheckpoint c;
    c.id = "g";
    c.generation = 4;
    c.temp_name = partial_file_name("0f8e2a51-1c3b-4d5e-9f70-123456789abc");
    c.lease_owner = "s";
    std::ofstream(h.folder / checkpoint_file_name("g", 4)) << *serialize_checkpoint(c);
    auto saved = write_checkpoint(h.folder, c);
    ASSERT_TRUE(saved) << error_of(saved);
    EXPECT_EQ(saved->generation, 5u);
    EXPECT_TRUE(FilesHome::read(h.folder / checkpoint_file_name("g", 5))
                    .starts_with(R"({"version":1,"generation":5,)"));
    EXPECT_FALSE(h.has(checkpoint_file_name("g", 4)));

    // A generation that exists already is never overwritten, and the older one stays.
    c.generation = 4;
    std::ofstream(h.folder / checkpoint_file_name("g", 4)) << "old";
    auto clash = write_checkpoint(h.folder, c);
    EXPECT_EQ(error_of(clash), "File exists (os error 17)");
    EXPECT_TRUE(h.has(checkpoint_file_name("g", 4)));

    // The text limit is 65,536 bytes, to the byte.
    c.generation = 10;
    c.dest = "/";
    const size_t base = serialize_checkpoint(c)->size();
    c.dest = "/" + std::string(MAX_STATE_FILE_BYTES - base + 1, 'd');
    EXPECT_EQ(error_of(write_checkpoint(h.folder, c)), "upload checkpoint is too large");
    EXPECT_FALSE(h.has(checkpoint_file_name("g", 11)));
    c.dest.pop_back();
    ASSERT_EQ(serialize_checkpoint(c)->size(), MAX_STATE_FILE_BYTES);
    EXPECT_TRUE(write_checkpoint(h.folder, c));
    EXPECT_EQ(fs::file_size(h.folder / checkpoint_file_name("g", 11)), MAX_STATE_FILE_BYTES);
    // And a state file above it is not read.
    std::ofstream(h.folder / "big.json") << std::string(MAX_STATE_FILE_BYTES + 1, ' ');
    EXPECT_EQ(error_of(read_checkpoint_file(h.folder / "big.json")),
              "upload checkpoint is too large");
}

TEST(UploadStoreLoad, GenerationsCorruptFilesAndCutBack) {
    StoreHome h;
    // Generations 3 and 5 of one id: 5 wins and 3 goes.
    h.lay_checkpoint("gen", 3, 100, 10, NOW, 10);
    h.lay_checkpoint("gen", 5, 100, 20, NOW, 20);
    // A corrupt newest generation goes and the one before it serves.
    h.lay_checkpoint("bad", 3, 100, 10, NOW, 10);
    std::ofstream(h.folder / checkpoint_file_name("bad", 5)) << R"({"version":1,"gener)";
    // Chunks written past the checkpoint are cut back; a partial shorter than it is given up.
    auto longer = h.lay_checkpoint("longer", 1, 2000, 1000, NOW, 1500);
    auto shorter = h.lay_checkpoint("shorter", 1, 2000, 1000, NOW, 900);
    // A checkpoint naming another id than its file name is not a record of that id.
    auto wrong = h.lay_checkpoint("wrong", 1, 10, 0, NOW, 0);
    fs::rename(h.folder / checkpoint_file_name("wrong", 1),
               h.folder / checkpoint_file_name("other", 1));

    auto store = h.open();
    ASSERT_TRUE(store->refresh());
    auto cps = store->checkpoints();
    ASSERT_TRUE(cps.contains("gen"));
    EXPECT_EQ(cps["gen"].generation, 5u);
    EXPECT_FALSE(h.has(checkpoint_file_name("gen", 3)));
    ASSERT_TRUE(cps.contains("bad"));
    EXPECT_EQ(cps["bad"].generation, 3u);
    EXPECT_FALSE(h.has(checkpoint_file_name("bad", 5)));
    EXPECT_EQ(fs::file_size(h.folder / longer.temp_name), 1000u);
    EXPECT_FALSE(cps.contains("shorter"));
    EXPECT_FALSE(h.has(shorter.temp_name));
    EXPECT_FALSE(h.has(checkpoint_file_name("shorter", 1)));
    EXPECT_FALSE(cps.contains("other"));
    EXPECT_FALSE(h.has(checkpoint_file_name("other", 1)));
    EXPECT_FALSE(h.has(wrong.temp_name)) << "its partial is an orphan";
}

TEST(UploadStoreLoad, RetentionWindowAndExpiry) {
    struct Case {
        const char* id;
        uint64_t touched;
        bool kept;
    } cases[] = {
        {"edge", NOW - 86'399'999, true},
        {"day", NOW - 86'400'000, false},
        {"ahead", NOW + 300'000, true},
        {"future", NOW + 300'001, false},
    };
    StoreHome h;
    std::map<std::string, UploadCheckpoint> laid;
    for (auto& c : cases) laid[c.id] = h.lay_checkpoint(c.id, 1, 10, 0, c.touched, 0);
    h.lay_receipt("r-edge", "kept", NOW - 86'399'999);
    h.lay_receipt("r-day", "gone", NOW - 86'400'000);
    auto store = h.open();
    ASSERT_TRUE(store->refresh());
    for (auto& c : cases) {
        EXPECT_EQ(store->checkpoints().contains(c.id), c.kept) << c.id;
        EXPECT_EQ(h.has(laid[c.id].temp_name), c.kept) << c.id;
        EXPECT_EQ(h.has(checkpoint_file_name(c.id, 1)), c.kept) << c.id;
    }
    EXPECT_TRUE(store->receipts().contains("r-edge"));
    EXPECT_FALSE(h.has(receipt_file_name("r-day")));

    // After the load the clock alone expires records; a leased partial survives it.
    auto lease = store->begin_upload(request(h, "leased", 10));
    ASSERT_TRUE(lease) << error_of(lease);
    h.now += 86'400'000 - 1;  // "edge" is now exactly a day old; "leased" almost
    ASSERT_TRUE(store->refresh());
    EXPECT_FALSE(store->checkpoints().contains("edge"));
    EXPECT_FALSE(h.has(laid["edge"].temp_name));
    EXPECT_FALSE(store->receipts().contains("r-edge"));
    EXPECT_FALSE(h.has(receipt_file_name("r-edge")));
    h.now += 1;
    ASSERT_TRUE(store->refresh());
    EXPECT_TRUE(store->checkpoints().contains("leased")) << "its partial is still held";
    lease->file.reset();
    ASSERT_TRUE(store->refresh());
    EXPECT_FALSE(store->checkpoints().contains("leased"));
    EXPECT_FALSE(fs::exists(lease->state_path));
    EXPECT_TRUE(store->checkpoints().contains("ahead"));
}

TEST(UploadStoreLoad, Limits) {
    struct Case {
        uint64_t size;
        size_t kept;
    } cases[] = {{GIB, 20}, {MIB, 32}};
    for (auto& c : cases) {
        StoreHome h;
        for (int i = 0; i < 40; ++i)
            h.lay_checkpoint("u" + std::to_string(i), 1, c.size, c.size / 2, NOW - 1000 + i,
                             c.size / 2);  // sparse partials, half written
        auto store = h.open();
        ASSERT_TRUE(store->refresh());
        auto cps = store->checkpoints();
        EXPECT_EQ(cps.size(), c.kept);
        for (size_t i = 40 - c.kept; i < 40; ++i)
            EXPECT_TRUE(cps.contains("u" + std::to_string(i))) << "the most recent stay";
        EXPECT_EQ(h.count(".part"), c.kept);
        EXPECT_EQ(h.count(".json"), c.kept);
    }
    // The 129th most recent done marker goes.
    StoreHome h;
    for (int i = 0; i < 129; ++i) h.lay_receipt("r" + std::to_string(i), "x", NOW - 1000 + i);
    auto store = h.open();
    ASSERT_TRUE(store->refresh());
    EXPECT_EQ(store->receipts().size(), 128u);
    EXPECT_FALSE(h.has(receipt_file_name("r0")));
}

TEST(UploadStoreLoad, ReceiptsOrphansRecoveryAndSecondProcess) {
    StoreHome h;
    h.lay_receipt("deleted", "abc", NOW);
    fs::remove(h.root / "deleted.done.bin");
    h.lay_receipt("resized", "abc", NOW);
    h.home.file("resized.done.bin", "abcd");
    h.lay_receipt("fine", "abc", NOW);
    // Orphan partials go, unless a lease holds them.
    const auto orphan = partial_file_name("11111111-2222-4333-8444-555555555555");
    const auto held = partial_file_name("66666666-2222-4333-8444-555555555555");
    h.home.file(fs::relative(h.folder / orphan, h.home.dir()), "o");
    h.home.file(fs::relative(h.folder / held, h.home.dir()), "h");
    OwnedFd holder(::open((h.folder / held).c_str(), O_RDWR));
    ASSERT_TRUE(lock_exclusive(holder.get()));
    h.home.file(".vemto/uploads/notes.txt", "left alone");
    // The agent stopped after moving a finished upload but before its done marker.
    const std::string body = "finished bytes";
    auto fin = h.lay_checkpoint("fin", 4, body.size(), body.size(), NOW, 0);
    fin.finishing_sha256 = sha_text(body);
    fin.generation = 5;
    std::ofstream(h.folder / checkpoint_file_name("fin", 5)) << *serialize_checkpoint(fin);
    fs::remove(h.folder / fin.temp_name);
    std::ofstream(h.root / "fin.bin") << body;

    auto store = h.open();
    ASSERT_TRUE(store->refresh());
    auto rs = store->receipts();
    EXPECT_FALSE(rs.contains("deleted"));
    EXPECT_FALSE(rs.contains("resized"));
    EXPECT_FALSE(h.has(receipt_file_name("resized")));
    EXPECT_TRUE(rs.contains("fine"));
    EXPECT_FALSE(h.has(orphan));
    EXPECT_TRUE(h.has(held));
    EXPECT_TRUE(h.has("notes.txt"));
    ASSERT_TRUE(rs.contains("fin"));
    EXPECT_EQ(rs["fin"].sha256, sha_text(body));
    EXPECT_EQ(h.count(".json"), 2u) << "two done markers and nothing of fin's checkpoints";

    // A resume of the recovered id is answered as completed, at its size.
    auto q = request(h, "fin", body.size(), "session-b");
    q.destination = h.root / "fin.bin";
    q.resume = true;
    q.sha256 = sha_text(body);
    auto resumed = store->lookup_resumable_upload(q);
    ASSERT_TRUE(resumed) << error_of(resumed);
    ASSERT_TRUE(*resumed);
    EXPECT_TRUE((*resumed)->completed);
    EXPECT_EQ((*resumed)->start_offset, body.size());

    // A second process of the agent is kept out of the store by its lock file.
    auto second = h.open();
    EXPECT_EQ(error_of(second->refresh()),
              "another vemto process is using the upload checkpoint store: lock acquisition "
              "failed because the operation would block");
    EXPECT_EQ(error_of(second->query_upload_checkpoint("fine")),
              "another vemto process is using the upload checkpoint store: lock acquisition "
              "failed because the operation would block");

    // A store folder that is a link is refused.
    StoreHome linked;
    fs::remove(linked.folder);
    fs::create_symlink(linked.home.dir(), linked.folder);
    EXPECT_EQ(error_of(linked.open()->refresh()),
              "upload checkpoint directory is not a private directory");
}

TEST(UploadStoreOps, BeginRefusals) {
    StoreHome h;
    h.quota = 1000;
    auto store = h.open();
    auto q = request(h, "q", 1000);
    auto ok = store->begin_upload(q);
    ASSERT_TRUE(ok) << error_of(ok);
    struct Case {
        std::function<void(UploadRequest&)> change;
        const char* want;
    } cases[] = {
        {[](auto& r) { r.size = 1001; }, "upload exceeds per-file quota"},
        {[](auto& r) { r.id = "bad id"; }, "invalid upload resume id"},
        {[](auto& r) { r.lease_owner = ""; }, "invalid upload lease owner"},
        {[](auto& r) { r.id.reset(), r.resume = true; }, "resumable upload requires a stable id"},
        {[](auto& r) { r.resume = true; }, "resumable upload requires a whole-file SHA-256"},
        {[](auto& r) { r.sha256 = "xyz"; }, "invalid whole-file SHA-256"},
        {[](auto& r) { r.id = "fresh", r.offset = 5; }, "upload resume id is unknown or expired"},
        {[](auto& r) { r.id = "fresh", r.size = 1; }, "resumable upload quota is full"},
        {[](auto& r) { r.size = 0; }, "upload id already belongs to another transfer"},
        {[&](auto& r) { r.id = "x", r.size = 0, r.destination = "/etc/x"; },
         "upload destination is outside the allowed roots"},
        {[&](auto& r) { r.id = "x", r.size = 0, r.destination = h.home.dir() / "a/../b"; },
         "destination path is not normalized"},
        {[&](auto& r) { r.id = "x", r.size = 0, r.destination = h.folder / "x.bin"; },
         "that location is protected"},
    };
    for (auto& c : cases) {
        auto r = q;
        r.size = 1;
        c.change(r);
        EXPECT_EQ(error_of(store->begin_upload(r)), c.want);
    }
    // A claimed offset of 0 is a new upload; so is one whose destination folders are new.
    auto r = request(h, "zero", 0);
    r.offset = 0;
    r.destination = h.home.dir() / "new" / "sub" / "z.bin";
    auto zero = store->begin_upload(r);
    ASSERT_TRUE(zero) << error_of(zero);
    EXPECT_EQ(zero->destination, h.root / "new/sub/z.bin");
    // A destination below a linked folder is refused.
    h.home.link("linked", h.home.dir() / "new");
    r = request(h, "l", 0);
    r.destination = h.home.dir() / "linked" / "deeper" / "l.bin";
    EXPECT_EQ(error_of(store->begin_upload(r)),
              "upload destination parent contains a symlink or non-directory");
    // The print spool is a root only once it exists.
    r = request(h, "p", 0);
    r.destination = h.spool / "p.bin";
    EXPECT_EQ(error_of(store->begin_upload(r)), "upload destination is outside the allowed roots");
    fs::create_directories(h.spool);
    EXPECT_TRUE(store->begin_upload(r));

    // With 32 waiting, even an empty upload is refused; a session holds at most 4 of them.
    StoreHome full;
    auto s2 = full.open();
    std::vector<UploadLease> leases;
    auto owner = [](int i) { return "session-" + std::to_string(i / 4); };
    for (int i = 0; i < 32; ++i)
        leases.push_back(*s2->begin_upload(request(full, "w" + std::to_string(i), 1, owner(i))));
    EXPECT_EQ(error_of(s2->begin_upload(request(full, "w32", 0, "session-new"))),
              "too many interrupted uploads are awaiting resume");
    leases.pop_back();
    auto freed = s2->discard_upload("w31");
    ASSERT_TRUE(freed && *freed) << error_of(freed);
    EXPECT_EQ(error_of(s2->begin_upload(request(full, "w33", 0, owner(0)))),
              "too many of this session's uploads are awaiting resume");
}

TEST(UploadStoreOps, CommitFinishAndReset) {
    StoreHome h;
    auto store = h.open();
    const std::string body = "0123456789abcdefghij";
    auto q = request(h, "f", body.size());
    q.sha256 = sha_text(body);
    auto lease = store->begin_upload(q);
    ASSERT_TRUE(lease) << error_of(lease);
    ASSERT_TRUE(append(*lease, body.substr(0, 10)));
    EXPECT_EQ(error_of(store->commit_chunk("f", "session-a", 5, 10)),
              "upload checkpoint is out of sequence");
    EXPECT_EQ(error_of(store->commit_chunk("f", "session-a", 0, 21)),
              "upload checkpoint is out of sequence");
    EXPECT_EQ(error_of(store->commit_chunk("f", "session-a", 0, 9)),
              "partial upload length does not match the committed offset");
    EXPECT_EQ(error_of(store->commit_chunk("f", "session-b", 0, 10)),
              "upload lease belongs to another session");
    EXPECT_EQ(error_of(store->commit_chunk("nope", "session-a", 0, 10)),
              "upload resume id expired");
    ASSERT_TRUE(store->commit_chunk("f", "session-a", 0, 10));
    EXPECT_EQ(*store->query_upload_checkpoint("f"), 10u);
    lease->file.reset();
    EXPECT_EQ(error_of(store->finish_upload("f", "session-a", q.sha256)),
              "upload ended at 10 of 20 bytes");

    // A whole file that does not match its digest is reset to nothing.
    auto again = store->lookup_resumable_upload([&] {
        auto r = q;
        r.resume = true;
        r.offset = 10;
        return r;
    }());
    ASSERT_TRUE(again && *again) << error_of(again);
    auto& l2 = **again;
    ASSERT_TRUE(append(l2, "XXXXXXXXXX"));
    ASSERT_TRUE(store->commit_chunk("f", "session-a", 10, 20));
    EXPECT_EQ(error_of(store->finish_upload("f", "session-a", q.sha256)),
              "upload is still leased: lock acquisition failed because the operation would block");
    l2.file.reset();
    EXPECT_EQ(error_of(store->finish_upload("f", "session-a", std::nullopt)),
              "upload checksum binding changed");
    EXPECT_EQ(error_of(store->finish_upload("f", "session-a", q.sha256)),
              "whole-file SHA-256 mismatch; upload reset");
    EXPECT_EQ(*store->query_upload_checkpoint("f"), 0u);
    EXPECT_EQ(fs::file_size(store->folder() / store->checkpoints()["f"].temp_name), 0u);

    // Sent again whole, it finishes: one rename into place, a done marker, no checkpoint.
    q.resume = true;
    q.offset = 0;
    auto l3 = store->lookup_resumable_upload(q);
    ASSERT_TRUE(l3 && *l3);
    ASSERT_TRUE(append(**l3, body));
    ASSERT_TRUE(store->commit_chunk("f", "session-a", 0, 20));
    (*l3)->file.reset();
    auto done = store->finish_upload("f", "session-a", q.sha256);
    ASSERT_TRUE(done) << error_of(done);
    EXPECT_EQ(hex_lower(done->digest), sha_text(body));
    EXPECT_EQ(FilesHome::read(done->path), body);
    EXPECT_TRUE(h.has(receipt_file_name("f")));
    EXPECT_EQ(h.count(".part"), 0u);
    EXPECT_EQ(h.count(".json"), 1u) << "the done marker alone";
    EXPECT_EQ(*store->query_upload_checkpoint("f"), 20u);

    // A completed upload resumed by a session is confirmed once.
    q.lease_owner = "session-b";
    q.offset = 20;
    auto completed = store->lookup_resumable_upload(q);
    ASSERT_TRUE(completed && *completed) << error_of(completed);
    EXPECT_EQ((*completed)->start_offset, 20u);
    EXPECT_EQ(error_of(store->commit_chunk("f", "session-b", 19, 20)),
              "completed upload lease mismatch");
    EXPECT_TRUE(store->commit_chunk("f", "session-b", 20, 20));
    auto confirmed = store->finish_upload("f", "session-b", q.sha256);
    ASSERT_TRUE(confirmed) << error_of(confirmed);
    EXPECT_EQ(hex_lower(confirmed->digest), sha_text(body));
    EXPECT_EQ(error_of(store->finish_upload("f", "session-b", q.sha256)),
              "completed upload lease mismatch");
    EXPECT_EQ(error_of(store->begin_upload(request(h, "f", 1))),
              "upload id already belongs to another transfer");
}

TEST(UploadStoreOps, LeasesBetweenSessions) {
    StoreHome h;
    auto store = h.open();
    const std::string body(64, 'z');
    auto q = request(h, "shared", 200);
    q.sha256 = sha_text("whatever");
    auto a = store->begin_upload(q);
    ASSERT_TRUE(a);
    ASSERT_TRUE(append(*a, body));
    ASSERT_TRUE(store->commit_chunk("shared", "session-a", 0, 64));

    auto b = q;
    b.lease_owner = "session-b";
    b.resume = true;
    EXPECT_EQ(
        error_of(store->lookup_resumable_upload(b)),
        "upload is already leased: lock acquisition failed because the operation would block");
    EXPECT_EQ(error_of(store->discard_upload("shared")), "upload checkpoint is still leased");
    EXPECT_EQ(error_of(store->abandon_upload("shared", "session-b")),
              "upload lease belongs to another session");
    b.offset = 100;
    EXPECT_EQ(error_of(store->lookup_resumable_upload(b)), "resume offset is 100, not 64");
    auto other = b;
    other.offset.reset();
    other.size = 201;
    EXPECT_EQ(error_of(store->lookup_resumable_upload(other)),
              "resume id belongs to a different source or destination");
    other = b;
    other.offset.reset();
    other.sha256 = sha_text("else");
    EXPECT_EQ(error_of(store->lookup_resumable_upload(other)),
              "resume id belongs to a different source or destination");

    // A's channel closes; B takes the upload over at A's committed offset.
    a->file.reset();
    b.offset = 64;
    auto lb = store->lookup_resumable_upload(b);
    ASSERT_TRUE(lb && *lb) << error_of(lb);
    EXPECT_EQ((*lb)->start_offset, 64u);
    EXPECT_EQ(error_of(store->commit_chunk("shared", "session-a", 64, 64)),
              "upload lease belongs to another session");
    (*lb)->file.reset();
    EXPECT_TRUE(*store->discard_upload("shared"));
    EXPECT_FALSE(*store->discard_upload("shared"));
    EXPECT_EQ(error_of(store->discard_upload("bad id")), "invalid upload resume id");
    EXPECT_TRUE(store->abandon_upload("unknown", "session-a"));
    EXPECT_EQ(h.count(".part") + h.count(".json"), 0u);

    auto unknown = request(h, "never", 1);
    unknown.resume = true;
    unknown.sha256 = sha_text("x");
    auto none = store->lookup_resumable_upload(unknown);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// The faults this store once had: each is a case here.
TEST(UploadStoreOps, Mends) {
    StoreHome h;
    auto store = h.open();

    // A running agent whose commit at close failed cuts the uncommitted tail at resume.
    auto q = request(h, "tail", 3000);
    q.sha256 = sha_text("t");
    auto lease = store->begin_upload(q);
    ASSERT_TRUE(lease);
    ASSERT_TRUE(append(*lease, std::string(1000, 'a')));
    ASSERT_TRUE(store->commit_chunk("tail", "session-a", 0, 1000));
    ASSERT_TRUE(append(*lease, std::string(500, 'b')));
    lease->file.reset();
    q.resume = true;
    auto resumed = store->lookup_resumable_upload(q);
    ASSERT_TRUE(resumed && *resumed) << error_of(resumed);
    EXPECT_EQ((*resumed)->start_offset, 1000u);
    EXPECT_EQ(fs::file_size((*resumed)->state_path), 1000u);
    const auto partial = (*resumed)->state_path;
    (*resumed)->file.reset();
    fs::resize_file(partial, 900);
    EXPECT_EQ(error_of(store->lookup_resumable_upload(q)),
              "partial upload length no longer matches its checkpoint");

    // Finishing keeps what appeared at the destination meanwhile, by the stored mode.
    struct Case {
        UploadMode mode;
        const char* want_error;
        const char* final_name;
    } cases[] = {
        {UploadMode::ask, "destination appeared during upload", nullptr},
        {UploadMode::rename, nullptr, "m2 (1).bin"},
        {UploadMode::overwrite, nullptr, "m3.bin"},
    };
    int n = 0;
    for (auto& c : cases) {
        const auto id = "m" + std::to_string(++n);
        auto r = request(h, id, 3);
        r.mode = c.mode;
        auto l = store->begin_upload(r);
        ASSERT_TRUE(l);
        ASSERT_TRUE(append(*l, "new"));
        ASSERT_TRUE(store->commit_chunk(id, "session-a", 0, 3));
        l->file.reset();
        h.home.file("in/" + id + ".bin", "theirs");
        auto done = store->finish_upload(id, "session-a", std::nullopt);
        if (c.want_error) {
            EXPECT_EQ(error_of(done), c.want_error);
            EXPECT_EQ(FilesHome::read(h.home.dir() / "in" / (id + ".bin")), "theirs");
            EXPECT_EQ(fs::file_size(l->state_path), 3u) << "the partial is kept";
            continue;
        }
        ASSERT_TRUE(done) << error_of(done);
        EXPECT_EQ(done->path.filename(), c.final_name);
        EXPECT_EQ(FilesHome::read(done->path), "new");
        if (c.mode == UploadMode::rename) {
            EXPECT_EQ(FilesHome::read(h.home.dir() / "in" / (id + ".bin")), "theirs");
        }
    }

    // A quota lowered below what waits blocks new uploads only.
    h.quota = 10;
    EXPECT_EQ(*store->query_upload_checkpoint("tail"), 1000u);
    EXPECT_EQ(error_of(store->begin_upload(request(h, "more", 1))),
              "resumable upload quota is full");
    EXPECT_TRUE(*store->discard_upload("tail"));
}

}  // namespace
}  // namespace zr::test
