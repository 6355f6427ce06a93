#include "files/download.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "files/digest.hpp"
#include "files/fixture_tree.hpp"
#include "files/zip_reader.hpp"
#include "support/async_test_util.hpp"
#include "util/json.hpp"

namespace zr::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what a download sends; its buffered amount is set by the test.
class FakeSink final : public FilesSink {
  public:
    struct Msg {
        bool text;
        std::string bytes;
        json value() const { return *parse_json(bytes); }
    };
    Result<void> send_text(std::string_view t) override { return add({true, std::string(t)}); }
    Result<void> send_binary(std::span<const uint8_t> b) override {
        return add({false, std::string(reinterpret_cast<const char*>(b.data()), b.size())});
    }
    uint64_t buffered_amount() const override { return buffered.load(); }
    bool closed() const override { return is_closed.load(); }

    std::vector<Msg> all() const {
        std::lock_guard lk(mu);
        return msgs;
    }
    bool wait(const std::function<bool(const std::vector<Msg>&)>& pred,
              std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, timeout, [&] { return pred(msgs); });
    }
    std::atomic<uint64_t> buffered{0};
    std::atomic<bool> is_closed{false};
    std::atomic<int> fail_after{-1};  // sends that succeed before every send fails
    std::function<void(size_t)> on_send;

  private:
    Result<void> add(Msg m) {
        size_t n;
        {
            std::lock_guard lk(mu);
            if (fail_after.load() >= 0 && static_cast<int>(msgs.size()) >= fail_after.load())
                return fail("closed");
            msgs.push_back(std::move(m));
            n = msgs.size();
        }
        cv.notify_all();
        if (on_send) on_send(n);
        return {};
    }
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Msg> msgs;
};

struct Received {
    std::vector<json> texts;
    std::string data;  // payloads joined
    std::vector<uint8_t> flags;
    std::vector<size_t> frame_sizes;
};

Received split(const std::vector<FakeSink::Msg>& msgs) {
    Received r;
    for (auto& m : msgs) {
        if (m.text) {
            r.texts.push_back(m.value());
        } else {
            r.flags.push_back(static_cast<uint8_t>(m.bytes[0]));
            r.frame_sizes.push_back(m.bytes.size());
            r.data += m.bytes.substr(1);
        }
    }
    return r;
}

std::string digest_of(const std::string& s) {
    return hex_lower(sha256_bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
}

class Downloads : public ::testing::Test {
  protected:
    Received run(const std::string& path, uint64_t offset, bool checksummed, DrainTimings t = {}) {
        sink = std::make_shared<FakeSink>();
        return run_on(path, offset, checksummed, t);
    }
    Received run_on(const std::string& path, uint64_t offset, bool checksummed,
                    DrainTimings t = {}) {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        test::run_coro(rt, download_sender(path, "d1", sink, cancel, offset, checksummed, t));
        return split(sink->all());
    }
    Runtime rt{2, 2};
    test::FilesHome h;
    std::shared_ptr<FakeSink> sink;
};

TEST_F(Downloads, PlainModeFramesAndClosingFrame) {
    struct Case {
        size_t size;
        uint64_t offset;
        std::vector<size_t> frames;  // frame sizes, the closing frame included
    };
    const Case cases[] = {
        {0, 0, {1}},     {15999, 0, {16000, 1}}, {16000, 0, {16000, 2, 1}},
        {10, 5, {6, 1}}, {10, 10, {1}},
    };
    for (auto& c : cases) {
        std::string bytes(c.size, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        auto f = h.file("f.bin", bytes);
        auto r = run(f.string(), c.offset, false);
        ASSERT_EQ(r.texts.size(), 1u) << c.size;
        EXPECT_EQ(to_compact(r.texts[0]),
                  fmt::format(R"({{"name":"f.bin","size":{},"t":"download-begin"}})", c.size));
        EXPECT_EQ(r.frame_sizes, c.frames) << c.size << "@" << c.offset;
        EXPECT_EQ(r.data, bytes.substr(c.offset)) << c.size;
        for (size_t i = 0; i + 1 < r.flags.size(); ++i) EXPECT_EQ(r.flags[i], 0);
        EXPECT_EQ(r.flags.back(), 1);
    }
}

TEST_F(Downloads, ChecksummedChunksHeadersAndDone) {
    struct Case {
        size_t size;
        uint64_t offset;
        std::vector<std::pair<uint64_t, size_t>> chunks;  // offset, size
    };
    const Case cases[] = {
        {0, 0, {{0, 0}}},
        {10, 10, {{10, 0}}},
        {10, 5, {{5, 5}}},
        {15999, 0, {{0, 15999}}},
        {16000, 0, {{0, 15999}, {15999, 1}}},
    };
    for (auto& c : cases) {
        std::string bytes(c.size, 'k');
        auto f = h.file("c.bin", bytes);
        auto r = run(f.string(), c.offset, true);
        const auto whole = digest_of(bytes);
        ASSERT_GE(r.texts.size(), 2u);
        EXPECT_EQ(
            to_compact(r.texts[0]),
            fmt::format(
                R"({{"id":"d1","name":"c.bin","offset":{},"protocol":2,"sha256":"{}","size":{},"t":"download-begin"}})",
                c.offset, whole, c.size));
        ASSERT_EQ(r.texts.size(), c.chunks.size() + 2) << c.size;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            auto& hdr = r.texts[1 + i];
            auto [off, len] = c.chunks[i];
            bool last = i + 1 == c.chunks.size();
            EXPECT_EQ(
                to_compact(hdr),
                fmt::format(
                    R"({{"id":"d1","last":{},"offset":{},"sha256":"{}","size":{},"t":"download-chunk"}})",
                    last, off, digest_of(bytes.substr(off, len)), len));
            EXPECT_EQ(r.flags[i], last ? 1 : 0);
            EXPECT_EQ(r.frame_sizes[i], len + 1);
        }
        EXPECT_EQ(to_compact(r.texts.back()),
                  fmt::format(R"({{"id":"d1","sha256":"{}","t":"download-done"}})", whole));
    }
}

TEST_F(Downloads, Failures) {
    auto ten = h.file("ten.bin", "0123456789");
    auto folder = h.folder("Photos");
    fs::create_directories(h.home.data_dir());
    auto cfg = h.file("../appdata/Vemto/agent.json", "{}");
    struct Case {
        std::string path;
        uint64_t offset;
        std::optional<std::string> quota;
        const char* error;
    };
    const Case cases[] = {
        {(h.dir() / "none").string(), 0, {}, "No such file or directory (os error 2)"},
        {ten.string(), 11, {}, "resume offset is beyond the end of the file"},
        {ten.string(), 0, "9", "download is larger than the 9 B transfer quota"},
        {folder.string(),
         1,
         {},
         "folder archives cannot resume because they are generated on demand"},
        {cfg.string(), 0, {}, "that location is protected"},
        {h.home.appdata().string() + "/Vemto/../Vemto", 0, {}, "that location is protected"},
    };
    for (auto& c : cases) {
        h.env.set("ZR_MAX_UPLOAD_BYTES", c.quota);
        for (bool checksummed : {false, true}) {
            auto r = run(c.path, c.offset, checksummed);
            ASSERT_EQ(r.texts.size(), 1u) << c.path;
            EXPECT_EQ(to_compact(r.texts[0]),
                      fmt::format(R"({{"error":"{}","id":"d1","t":"download-error"}})", c.error));
            EXPECT_TRUE(r.frame_sizes.empty());
        }
    }
    h.env.set("ZR_MAX_UPLOAD_BYTES", "10");
    EXPECT_EQ(run(ten.string(), 0, false).data, "0123456789");  // the quota itself passes
    h.env.set("ZR_MAX_UPLOAD_BYTES", std::nullopt);
    auto big = run(ten.string(), 0, false);
    EXPECT_EQ(big.texts.size(), 1u);
}

TEST_F(Downloads, FolderArchiveIsZippedSentAndRemoved) {
    h.file("Photos/a.jpg", "AAA");
    h.file("Photos/sub/b.jpg", "BB");
    auto r = run((h.dir() / "Photos").string(), 0, true);
    ASSERT_GE(r.texts.size(), 3u);
    EXPECT_EQ(to_compact(r.texts[0]), R"({"id":"d1","t":"download-zipping"})");
    EXPECT_EQ(r.texts[1]["name"], "Photos.zip");
    EXPECT_EQ(r.texts[1]["size"], r.data.size());
    EXPECT_EQ(r.texts.back()["t"], "download-done");
    auto out = h.dir() / "got.zip";
    std::ofstream(out, std::ios::binary) << r.data;
    auto names = test::zip_names(out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "sub/", "sub/b.jpg"}));
    EXPECT_TRUE(fs::is_empty(h.home.tmp())) << "the temporary archive is removed";
}

TEST_F(Downloads, ChangedSourcesAndAStalledReader) {
    // The bytes change after the first chunk, the length stays.
    std::string bytes(40000, 'a');
    auto f = h.file("changing.bin", bytes);
    sink = std::make_shared<FakeSink>();
    sink->on_send = [&](size_t n) {
        if (n == 3) std::ofstream(f, std::ios::binary) << std::string(40000, 'b');
    };
    auto r = run_on(f.string(), 0, true);
    EXPECT_EQ(
        to_compact(r.texts.back()),
        R"({"error":"source file changed while it was downloading","id":"d1","t":"download-error"})");

    // The file shrinks during a plain download.
    f = h.file("shrink.bin", bytes);
    sink = std::make_shared<FakeSink>();
    sink->on_send = [&](size_t n) {
        if (n == 2) fs::resize_file(f, 100);
    };
    r = run_on(f.string(), 0, false);
    EXPECT_EQ(
        to_compact(r.texts.back()),
        R"({"error":"file changed or ended during download","id":"d1","t":"download-error"})");

    // Nobody drains the channel: the chunk waits out its limit.
    sink = std::make_shared<FakeSink>();
    sink->buffered = DOWNLOAD_BUFFER_THRESHOLD + 1;
    r = run_on(f.string(), 0, false, DrainTimings{50ms, 5ms});
    EXPECT_EQ(
        to_compact(r.texts.back()),
        R"({"error":"download send buffer did not drain within 30 seconds","id":"d1","t":"download-error"})");
    EXPECT_TRUE(r.frame_sizes.empty());

    // At the threshold a chunk still goes; a closing channel stops silently.
    sink = std::make_shared<FakeSink>();
    sink->buffered = DOWNLOAD_BUFFER_THRESHOLD;
    EXPECT_EQ(run_on(f.string(), 0, false).data, std::string(100, 'a'));
    sink = std::make_shared<FakeSink>();
    sink->buffered = DOWNLOAD_BUFFER_THRESHOLD + 1;
    sink->is_closed = true;
    r = run_on(f.string(), 0, false, DrainTimings{50ms, 5ms});
    EXPECT_EQ(r.texts.size(), 1u);
    EXPECT_TRUE(r.frame_sizes.empty());

    // A failed send stops without a word.
    sink = std::make_shared<FakeSink>();
    sink->fail_after = 2;
    r = run_on(h.file("long.bin", std::string(50000, 'l')).string(), 0, true);
    EXPECT_EQ(r.texts.size(), 2u);
}

TEST(ActiveDownloadSlot, SupersedeCancelAndGenerations) {
    ActiveDownloadSlot slot;
    auto first = slot.set_active_download(std::nullopt);
    EXPECT_EQ(first.id.size(), 36u);
    EXPECT_EQ(first.id[14], '4');
    EXPECT_EQ(first.generation, 1u);
    auto second = slot.set_active_download(std::string("two"));
    EXPECT_TRUE(first.cancel->load());
    EXPECT_FALSE(second.cancel->load());
    EXPECT_EQ(second.generation, 2u);
    EXPECT_FALSE(slot.cancel_active_download(std::string("other")));
    EXPECT_FALSE(second.cancel->load());
    slot.clear_active_download(first.generation);  // the older one does not empty the slot
    EXPECT_TRUE(slot.cancel_active_download(std::string("two")));
    EXPECT_TRUE(second.cancel->load());
    slot.clear_active_download(second.generation);
    EXPECT_FALSE(slot.cancel_active_download(std::nullopt));
}

TEST_F(Downloads, TasksRunOneAfterAnotherAndASupersededOneStops) {
    auto f = h.file("big.bin", std::string(400000, 'z'));
    auto slot = std::make_shared<ActiveDownloadSlot>();
    auto lock = std::make_shared<AsyncLock>(rt.io().get_executor());
    sink = std::make_shared<FakeSink>();
    auto job_for = [&](std::optional<std::string> id) {
        auto a = slot->set_active_download(std::move(id));
        return DownloadJob{a.id, f.string(), lock, a.cancel, sink, slot, a.generation, 0, true, {}};
    };
    // The first download is superseded while it sends its fifth message.
    auto first = job_for(std::string("one"));
    std::future<void> second_done;
    sink->on_send = [&](size_t n) {
        if (n == 5) {
            auto second = job_for(std::string("two"));
            second_done = boost::asio::co_spawn(rt.io(), download_task(std::move(second)),
                                                boost::asio::use_future);
        }
    };
    test::run_coro(rt, download_task(std::move(first)));
    ASSERT_TRUE(second_done.valid());
    second_done.get();
    auto r = split(sink->all());
    std::vector<std::string> ids;
    for (auto& t : r.texts)
        if (ids.empty() || ids.back() != t["id"]) ids.push_back(t["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(r.texts.back()["t"], "download-done");
    EXPECT_EQ(r.texts.back()["id"], "two");
    for (auto& t : r.texts) EXPECT_NE(t["t"], "download-error");
    EXPECT_FALSE(slot->cancel_active_download(std::nullopt)) << "the slot is empty again";
}

}  // namespace
}  // namespace zr::files
