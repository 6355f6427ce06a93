#include "files/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

#include "files/digest.hpp"
#include "files/fake_sink.hpp"
#include "files/fixture_tree.hpp"
#include "files/paths.hpp"
#include "files/temp_archives.hpp"
#include "files/zip_reader.hpp"
#include "support/async_test_util.hpp"
#include "util/json.hpp"

namespace zr::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    auto fifo = h.dir() / "fifo";
    ::mkfifo(fifo.c_str(), 0600);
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
        // Size 0 and no end: hashing /dev/zero held the channel's downloads for good.
        {"/dev/zero", 0, {}, NOT_A_FILE_OR_FOLDER},
        {fifo.string(), 0, {}, NOT_A_FILE_OR_FOLDER},
        // The system call would have read "ten.bin".
        {ten.string() + std::string(1, '\0') + ".txt", 0, {}, NUL_IN_PATH_ERROR},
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
    // The archive was made in a private folder, readable by this user alone, and is gone.
    std::vector<fs::path> left;
    for (auto& e : fs::directory_iterator(h.home.tmp())) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{temp_archive_folder()});
    EXPECT_TRUE(fs::is_empty(temp_archive_folder()));

    sink = std::make_shared<FakeSink>();
    std::vector<std::string> modes;
    sink->on_send = [&](size_t n) {
        if (n != 2) return;  // "download-begin": the archive is open
        for (auto& fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            auto target = fs::read_symlink(fd.path(), ec).string();
            struct stat st {};
            if (target.starts_with(temp_archive_folder().string()) &&
                ::stat(fd.path().c_str(), &st) == 0)
                modes.push_back(fmt::format("{:o}", st.st_mode & 0777));
        }
    };
    run_on((h.dir() / "Photos").string(), 0, false);
    EXPECT_EQ(modes, std::vector<std::string>{"600"});
    struct stat folder {};
    ASSERT_EQ(::stat(temp_archive_folder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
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

TEST_F(Downloads, ChecksumsDescribeTheOpenFileNotWhatThePathNamesLater) {
    const std::string first(40000, '1');
    auto f = h.file("report.bin", first);
    auto other = h.file("other.bin", std::string(40000, '2'));
    sink = std::make_shared<FakeSink>();
    sink->on_send = [&](size_t n) {
        if (n == 1) fs::rename(other, f);  // after "download-begin"
    };
    auto r = run_on(f.string(), 0, true);
    EXPECT_EQ(r.data, first);
    ASSERT_EQ(r.texts.back()["t"], "download-done") << r.texts.back();
    EXPECT_EQ(r.texts.back()["sha256"], digest_of(first));
    EXPECT_EQ(r.texts.front()["sha256"], digest_of(first));
}

TEST_F(Downloads, ACancelStopsTheWholeFileHashAndFreesTheChannel) {
    // A terabyte of holes: hashing it whole takes many minutes.
    auto huge = h.dir() / "huge.bin";
    std::ofstream(huge).close();
    fs::resize_file(huge, 1ull << 40);
    h.env.set("ZR_MAX_UPLOAD_BYTES", std::to_string(2ull << 40));
    auto small = h.file("small.txt", "small");
    auto slot = std::make_shared<ActiveDownloadSlot>();
    auto lock = std::make_shared<AsyncLock>(rt.io().get_executor());
    sink = std::make_shared<FakeSink>();
    auto job_for = [&](const fs::path& p, bool checksummed) {
        auto a = slot->set_active_download(std::nullopt);
        return DownloadJob{a.id,         p.string(), lock,        a.cancel, sink, slot,
                           a.generation, 0,          checksummed, {},       {}};
    };
    // What this process has read so far: it grows while the hash runs.
    auto bytes_read = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        uint64_t value = 0;
        while (io >> key >> value)
            if (key == "rchar:") return value;
        return uint64_t{0};
    };
    const auto before = bytes_read();
    auto first =
        boost::asio::co_spawn(rt.io(), download_task(job_for(huge, true)), boost::asio::use_future);
    while (bytes_read() < before + (256u << 20) &&
           first.wait_for(5ms) != std::future_status::ready) {
    }
    ASSERT_NE(first.wait_for(0s), std::future_status::ready) << "the hash never ran";
    // A newer download supersedes the hashing one; it gets the channel once that has stopped.
    auto second = boost::asio::co_spawn(rt.io(), download_task(job_for(small, false)),
                                        boost::asio::use_future);
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready) << "the hash kept the channel";
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    auto r = split(sink->all());
    EXPECT_EQ(r.data, "small");
    ASSERT_EQ(r.texts.size(), 1u);  // the stopped download said nothing
    EXPECT_EQ(r.texts[0]["name"], "small.txt");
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
        return DownloadJob{a.id,         f.string(), lock, a.cancel, sink, slot,
                           a.generation, 0,          true, {},       {}};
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
