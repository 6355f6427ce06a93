// File transfer figures, each beside a reference measured in the same run:
// - download throughput of a file (1 GiB unless FILES_BENCH_MIB says otherwise) over a "files"
//   data channel between two peer connections on loopback, through the agent's files channel
//   handler, beside the raw throughput of the same channel (16,000-byte frames, the same 8 MiB
//   queue limit, nothing read from disk);
// - zip of a source tree (the repository's agent/ folder unless FILES_BENCH_TREE names one)
//   beside `zip -q -r` of it.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "files/archive.hpp"
#include "files/files_channel.hpp"
#include "util/runtime.hpp"
#include "webrtc/peer_connection.hpp"

using namespace zr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr size_t FRAME_BYTES = 16000;  // a download frame: flag byte and 15,999 payload bytes

struct Receiver {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t bytes = 0;
    bool closed = false;
    void on(const webrtc::DataChannelMessage& m) {
        if (m.is_text) return;
        std::lock_guard lk(mu);
        if (m.data.size() == 1 && m.data[0] == 1)
            closed = true;
        else if (!m.data.empty())
            bytes += m.data.size() - 1;
        if (closed) cv.notify_all();
    }
    void reset() {
        std::lock_guard lk(mu);
        bytes = 0;
        closed = false;
    }
    bool wait(std::chrono::seconds limit) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return closed; });
    }
};

boost::asio::awaitable<void> raw_sender(std::shared_ptr<webrtc::DataChannel> ch, uint64_t total) {
    std::vector<uint8_t> frame(FRAME_BYTES, 0x5a);
    frame[0] = 0;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    uint64_t sent = 0;
    unsigned n = 0;
    while (sent < total) {
        while (ch->buffered_amount() > files::DOWNLOAD_BUFFER_THRESHOLD) {
            timer.expires_after(15ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        size_t len = static_cast<size_t>(std::min<uint64_t>(FRAME_BYTES - 1, total - sent));
        if (!ch->send_binary({frame.data(), len + 1})) co_return;
        sent += len;
        if (++n % 16 == 0)
            co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                       boost::asio::use_awaitable);
    }
    const uint8_t closing = 1;
    (void)ch->send_binary({&closing, 1});
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

int run_shell(const std::string& cmd) {
    return std::system(cmd.c_str());
}

int channel_figures(const fs::path& work) {
    const char* mib_env = std::getenv("FILES_BENCH_MIB");
    const uint64_t mib = mib_env ? std::strtoull(mib_env, nullptr, 10) : 1024;
    const uint64_t total = mib << 20;

    Runtime rt(4, 2);
    auto offerer = webrtc::PeerConnection::create(rt.io().get_executor(), {}).value();
    auto answerer = webrtc::PeerConnection::create(rt.io().get_executor(), {}).value();
    std::weak_ptr<webrtc::PeerConnection> wa = answerer, wo = offerer;
    offerer->on_local_candidate([wa](webrtc::IceCandidate c) {
        if (auto a = wa.lock()) (void)a->add_remote_candidate(c);
    });
    answerer->on_local_candidate([wo](webrtc::IceCandidate c) {
        if (auto o = wo.lock()) (void)o->add_remote_candidate(c);
    });
    Receiver rx;
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<webrtc::DataChannel> remote;
    bool remote_open = false, local_open = false;
    answerer->on_data_channel([&](std::shared_ptr<webrtc::DataChannel> ch) {
        ch->on_message([&rx](webrtc::DataChannelMessage m) { rx.on(m); });
        ch->on_open([&] {
            std::lock_guard lk(mu);
            remote_open = true;
            cv.notify_all();
        });
        std::lock_guard lk(mu);
        remote = ch;
    });
    auto channel = offerer->create_data_channel("files").value();
    channel->on_open([&] {
        std::lock_guard lk(mu);
        local_open = true;
        cv.notify_all();
    });
    auto run = [&](auto aw) {
        return boost::asio::co_spawn(rt.io(), std::move(aw), boost::asio::use_future).get();
    };
    auto offer = run(offerer->create_offer()).value();
    (void)run(offerer->set_local_description(offer));
    (void)run(answerer->set_remote_description(offer));
    auto answer = run(answerer->create_answer()).value();
    (void)run(answerer->set_local_description(answer));
    (void)run(offerer->set_remote_description(answer));
    {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, 30s, [&] { return remote_open && local_open; })) {
            std::printf("the files channel did not open\n");
            return 1;
        }
    }

    // The file, in the page cache as a recently written file is.
    auto file = work / "download.bin";
    {
        std::vector<char> block(1 << 20);
        std::mt19937 gen(7);
        for (auto& c : block) c = static_cast<char>(gen());
        std::FILE* f = std::fopen(file.c_str(), "wb");
        for (uint64_t i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }

    auto state = files::make_files_channel_state("bench", files::data_channel_sink(channel));
    auto download = [&](bool checksummed) {
        rx.reset();
        json req = {{"t", "download"}, {"path", file.string()}};
        if (checksummed) req["protocol"] = 2;
        auto text = to_compact(req);
        auto t0 = Clock::now();
        webrtc::DataChannelMessage m{std::vector<uint8_t>(text.begin(), text.end()), true};
        files::files_message_callback(state, std::move(m));
        if (checksummed) {
            // The checksummed mode ends with "download-done" instead of a closing frame.
            std::unique_lock lk(rx.mu);
            rx.cv.wait_for(lk, 600s, [&] { return rx.bytes >= total; });
        } else if (!rx.wait(600s)) {
            return -1.0;
        }
        return seconds_since(t0);
    };
    auto raw = [&] {
        rx.reset();
        auto t0 = Clock::now();
        boost::asio::co_spawn(rt.io(), raw_sender(channel, total), boost::asio::detached);
        if (!rx.wait(600s)) return -1.0;
        return seconds_since(t0);
    };

    const double mb = static_cast<double>(total) / (1 << 20);
    double r1 = raw();
    double d1 = download(false);
    double r2 = raw();
    double d2 = download(false);
    double c1 = download(true);
    double raw_s = std::min(r1, r2), dl_s = std::min(d1, d2);
    std::printf("files channel, %llu MiB over loopback (best of two):\n",
                static_cast<unsigned long long>(mib));
    std::printf("  raw 16,000-byte frames: %.2f s, %.1f MiB/s\n", raw_s, mb / raw_s);
    std::printf("  plain download:         %.2f s, %.1f MiB/s = %.0f%% of raw (goal >= 80%%)\n",
                dl_s, mb / dl_s, 100.0 * raw_s / dl_s);
    std::printf("  checksummed download:   %.2f s, %.1f MiB/s = %.0f%% of raw (one run)\n", c1,
                mb / c1, 100.0 * raw_s / c1);
    channel->close();
    offerer->close();
    answerer->close();
    rt.shutdown();
    fs::remove(file);
    return 0;
}

int zip_figures(const fs::path& work) {
    const char* tree_env = std::getenv("FILES_BENCH_TREE");
    fs::path tree = tree_env ? fs::path(tree_env) : fs::path(ZR_SOURCE_DIR) / "agent";
    auto best = [](auto f) {
        double b = 1e9;
        for (int i = 0; i < 3; ++i) b = std::min(b, f(i));
        return b;
    };
    double ours = best([&](int i) {
        auto out = work / ("ours" + std::to_string(i) + ".zip");
        auto t0 = Clock::now();
        auto r = files::zip_folder(tree, out);
        double s = seconds_since(t0);
        if (!r) std::printf("zip_folder failed: %s\n", r.error().text().c_str());
        return s;
    });
    double ref = best([&](int i) {
        auto out = work / ("ref" + std::to_string(i) + ".zip");
        auto t0 = Clock::now();
        run_shell("cd '" + tree.string() + "' && zip -q -r '" + out.string() +
                  "' . -x '.*' -x '*/.*'");
        return seconds_since(t0);
    });
    std::printf("zip of %s (best of three):\n", tree.c_str());
    std::printf(
        "  zip_folder %.3f s (%llu bytes), zip -r %.3f s (%llu bytes): %.2fx (goal <= 1.0x)\n",
        ours, static_cast<unsigned long long>(fs::file_size(work / "ours0.zip")), ref,
        static_cast<unsigned long long>(fs::file_size(work / "ref0.zip")), ours / ref);
    return 0;
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "zr-files-bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    fs::path work = tmpl;
    int rc = zip_figures(work);
    if (rc == 0) rc = channel_figures(work);
    fs::remove_all(work);
    return rc;
}
