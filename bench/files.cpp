// File transfer figures, each beside a reference measured in the same run:
// - download throughput of a file (1 GiB unless FILES_BENCH_MIB says otherwise) over a "files"
//   data channel between two peer connections on loopback, through the agent's files channel
//   handler, beside the raw throughput of the same channel (16,000-byte frames, the same 8 MiB
//   queue limit, nothing read from disk);
// - zip of a source tree (the repository's agent/ folder unless FILES_BENCH_TREE names one)
//   beside `zip -q -r` of it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "files/archive.hpp"
#include "files/digest.hpp"
#include "files/files_channel.hpp"
#include "util/runtime.hpp"
#include "webrtc/peer_connection.hpp"

using namespace zr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr size_t FRAME_BYTES = 16000;  // a download frame: flag byte and 15,999 payload bytes

// The viewer's side of a download: counts payload bytes and, in the checksummed mode, checks each
// frame against its "download-chunk" header as a viewer does. A download ends with the closing
// frame (plain), "download-done" (checksummed) or "download-error".
struct Receiver {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t bytes = 0;
    bool ended = false;
    std::string error;          // "download-error" text, or the first check that failed
    std::optional<json> chunk;  // the header awaiting its frame
    Clock::time_point begun, last_frame, ended_at;  // "download-begin", last data frame, end
    void on(const webrtc::DataChannelMessage& m) {
        std::lock_guard lk(mu);
        if (m.is_text) {
            auto j = parse_json(
                std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
            if (!j || !j->is_object()) return;
            auto t = j->value("t", "");
            if (t == "download-begin") {
                begun = Clock::now();
            } else if (t == "download-chunk") {
                chunk = std::move(*j);
            } else if (t == "download-done") {
                end({});
            } else if (t == "download-error") {
                end(j->value("error", "download-error"));
            }
            return;
        }
        if (m.data.empty()) return end("an empty frame");
        std::span<const uint8_t> payload(m.data.data() + 1, m.data.size() - 1);
        if (chunk) {
            if ((*chunk)["size"] != payload.size() || (*chunk)["offset"] != bytes ||
                (*chunk)["last"] != (m.data[0] == 1) ||
                (*chunk)["sha256"] != files::hex_lower(files::sha256_bytes(payload)))
                return end("a frame does not match its chunk header");
            chunk.reset();
        } else if (m.data[0] == 1) {
            return end({});
        }
        bytes += payload.size();
        last_frame = Clock::now();
    }
    void end(std::string why) {
        if (ended) return;
        ended = true;
        ended_at = Clock::now();
        error = std::move(why);
        cv.notify_all();
    }
    void reset() {
        std::lock_guard lk(mu);
        bytes = 0;
        ended = false;
        error.clear();
        chunk.reset();
    }
    // False when the download did not end in time, failed, or delivered other than `total` bytes.
    bool wait(std::chrono::seconds limit, uint64_t total) {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, limit, [&] { return ended; })) {
            std::printf("  the transfer did not end within %lld s\n",
                        static_cast<long long>(limit.count()));
            return false;
        }
        if (error.empty() && bytes != total)
            error = "received " + std::to_string(bytes) + " of " + std::to_string(total) + " bytes";
        if (!error.empty()) std::printf("  the transfer failed: %s\n", error.c_str());
        return error.empty();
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

    auto state = files::make_files_channel_state("bench", "bench-session",
                                                 files::data_channel_sink(channel));
    auto download = [&](bool checksummed) {
        rx.reset();
        json req = {{"t", "download"}, {"path", file.string()}};
        if (checksummed) req["protocol"] = 2;
        auto text = to_compact(req);
        auto t0 = Clock::now();
        webrtc::DataChannelMessage m{std::vector<uint8_t>(text.begin(), text.end()), true};
        files::files_message_callback(state, std::move(m));
        if (!rx.wait(600s, total)) return -1.0;
        return seconds_since(t0);
    };
    auto raw = [&] {
        rx.reset();
        auto t0 = Clock::now();
        boost::asio::co_spawn(rt.io(), raw_sender(channel, total), boost::asio::detached);
        if (!rx.wait(600s, total)) return -1.0;
        return seconds_since(t0);
    };

    const double mb = static_cast<double>(total) / (1 << 20);
    double r1 = raw();
    double d1 = download(false);
    double r2 = raw();
    double d2 = download(false);
    auto c0 = Clock::now();
    double c1 = download(true);
    const bool failed = std::min({r1, r2, d1, d2, c1}) < 0;
    if (failed) {
        std::printf("files channel: a transfer failed, no figures\n");
    } else {
        double raw_s = std::min(r1, r2), dl_s = std::min(d1, d2);
        auto span = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double>(b - a).count();
        };
        std::printf("files channel, %llu MiB over loopback (best of two):\n",
                    static_cast<unsigned long long>(mib));
        std::printf("  raw 16,000-byte frames: %.2f s, %.1f MiB/s\n", raw_s, mb / raw_s);
        std::printf("  plain download:         %.2f s, %.1f MiB/s = %.0f%% of raw (goal >= 80%%)\n",
                    dl_s, mb / dl_s, 100.0 * raw_s / dl_s);
        std::printf("  checksummed download:   %.2f s, %.1f MiB/s = %.0f%% of raw (one run)\n", c1,
                    mb / c1, 100.0 * raw_s / c1);
        std::printf(
            "    of which: to \"download-begin\" (whole-file hash) %.2f s, chunks %.2f s, "
            "last chunk to \"download-done\" (hash again) %.2f s\n",
            span(c0, rx.begun), span(rx.begun, rx.last_frame), span(rx.last_frame, rx.ended_at));
    }
    channel->close();
    offerer->close();
    answerer->close();
    rt.shutdown();
    fs::remove(file);
    return failed ? 1 : 0;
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, even into a pipe
    std::string tmpl = (fs::temp_directory_path() / "zr-files-bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    fs::path work = tmpl;
    int rc = zip_figures(work);
    if (rc == 0) rc = channel_figures(work);
    fs::remove_all(work);
    return rc;
}
