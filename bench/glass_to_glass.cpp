// Glass-to-glass latency on a private 1080p Xvfb screen: a block drawn at a known monotonic time
// is looked for in the pictures decoded from the agent's stream, once carried as RTP packets and
// once as data-channel pieces (both cut, reassembled and decoded in process, without the
// network), beside the bare encode time of 1080p frames of the same kind.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "video/encoder.hpp"
#include "video/h264_decoder.hpp"
#include "video/rtp_packetizer.hpp"
#include "video/video_piece.hpp"
#include "video/video_pipeline.hpp"

using namespace zr;
using Clock = std::chrono::steady_clock;

namespace {

// Markers drawn; at 4 a second this keeps the run near 15 s.
constexpr int MARKERS = 60;
constexpr auto MARKER_PERIOD = std::chrono::milliseconds(250);
// The block: large enough to survive scaling and quantisation, small enough to be a cheap change.
constexpr int BLOCK_X = 128, BLOCK_Y = 128, BLOCK_SIZE = 256;

pid_t start_xvfb(std::string& display) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = 0, got;
    while (n < 31 && (got = read(fds[0], buf + n, size_t(31 - n))) > 0) {
        n += got;
        if (buf[n - 1] == '\n') break;
    }
    close(fds[0]);
    if (n <= 0) return -1;
    display = ":" + std::string(buf, size_t(n - 1));
    return pid;
}

// Reassembles single NAL unit and FU-A payloads into an Annex B access unit.
std::vector<uint8_t> depacketize(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<uint8_t> au;
    for (auto& pkt : packets) {
        auto v = parse_rtp_packet(pkt);
        if (!v) continue;
        auto p = v->payload;
        if ((p[0] & 0x1f) == 28) {
            if (p[1] & 0x80) {
                au.insert(au.end(), {0, 0, 0, 1, static_cast<uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f))});
            }
            au.insert(au.end(), p.begin() + 2, p.end());
        } else {
            au.insert(au.end(), {0, 0, 0, 1});
            au.insert(au.end(), p.begin(), p.end());
        }
    }
    return au;
}

std::vector<uint8_t> via_rtp(H264Payloader& pay, const std::vector<uint8_t>& data, uint16_t& seq) {
    auto payloads = pay.packetize(data);
    if (!payloads) return {};
    std::vector<std::vector<uint8_t>> pkts;
    for (size_t i = 0; i < payloads->size(); ++i)
        pkts.push_back(build_rtp_packet({i + 1 == payloads->size(), RTP_PAYLOAD_TYPE, seq++, 0, 1}, (*payloads)[i]));
    return depacketize(pkts);
}

std::vector<uint8_t> via_pieces(const std::vector<uint8_t>& data, uint16_t number, bool key) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < video_piece_count(data.size()); ++i) {
        auto m = build_video_piece(data, number, i, key);
        if (!parse_video_piece_header(m)) return {};
        out.insert(out.end(), m.begin() + VIDEO_PIECE_HEADER_BYTES, m.end());
    }
    return out;
}

int block_level(const I420Image& img) {
    size_t cx = std::min(img.width - 1, size_t(BLOCK_X + BLOCK_SIZE / 2) * img.width / 1920);
    size_t cy = std::min(img.height - 1, size_t(BLOCK_Y + BLOCK_SIZE / 2) * img.height / 1080);
    return img.y[cy * img.width + cx];
}

struct Stats {
    double median = 0, p95 = 0;
};
Stats stats_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

}  // namespace

int main() {
    std::string display;
    pid_t xvfb = start_xvfb(display);
    if (xvfb < 0) {
        std::fprintf(stderr, "glass_to_glass: Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) {
        std::fprintf(stderr, "glass_to_glass: cannot open %s\n", display.c_str());
        kill(xvfb, SIGTERM);
        return 1;
    }
    Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    auto fill = [&](unsigned long pixel) {
        XSetForeground(dpy, gc, pixel);
        XFillRectangle(dpy, root, gc, BLOCK_X, BLOCK_Y, BLOCK_SIZE, BLOCK_SIZE);
        XSync(dpy, False);
    };
    fill(BlackPixel(dpy, 0));

    auto pipeline = start_video_pipeline(0);
    auto frames = pipeline->frames->subscribe();

    std::mutex mu;
    std::vector<std::pair<Clock::time_point, bool>> marks;  // time drawn, white
    std::vector<double> rtp_ms, dc_ms;
    std::atomic<bool> done{false};
    size_t frame_count = 0, frame_bytes = 0;

    std::thread receiver([&] {
        auto rtp_dec = H264Decoder::create();
        auto dc_dec = H264Decoder::create();
        if (!rtp_dec || !dc_dec) return;
        H264Payloader pay;
        uint16_t seq = 0, number = 0;
        bool rtp_white = false, dc_white = false, rtp_ok = false, dc_ok = false;
        auto record = [&](bool white, std::vector<double>& into) {
            auto now = Clock::now();
            std::lock_guard lk(mu);
            for (auto it = marks.rbegin(); it != marks.rend(); ++it)
                if (it->second == white) {
                    into.push_back(std::chrono::duration<double, std::milli>(now - it->first).count());
                    break;
                }
        };
        while (!done) {
            auto r = frames.recv_for(std::chrono::milliseconds(100));
            if (!r || r->status != RecvStatus::value) continue;
            auto& f = **r->value;
            ++frame_count;
            frame_bytes += f.data->size();
            if (f.keyframe) rtp_ok = dc_ok = true;
            if (rtp_ok) {
                if (auto pic = rtp_dec->decode(via_rtp(pay, *f.data, seq)); pic && *pic) {
                    bool white = block_level(**pic) > 128;
                    if (white != rtp_white) record(rtp_white = white, rtp_ms);
                }
            }
            if (dc_ok) {
                if (auto pic = dc_dec->decode(via_pieces(*f.data, ++number, f.keyframe)); pic && *pic) {
                    bool white = block_level(**pic) > 128;
                    if (white != dc_white) record(dc_white = white, dc_ms);
                }
            }
        }
    });

    std::this_thread::sleep_for(std::chrono::seconds(2));  // the first keyframe and the encoder settle
    bool white = false;
    for (int i = 0; i < MARKERS; ++i) {
        white = !white;
        {
            std::lock_guard lk(mu);
            marks.emplace_back(Clock::now(), white);
        }
        fill(white ? WhitePixel(dpy, 0) : BlackPixel(dpy, 0));
        std::this_thread::sleep_for(MARKER_PERIOD);
    }
    done = true;
    receiver.join();

    // Bare encode of 1080p frames with the same block toggling.
    std::vector<double> encode_ms;
    if (auto enc = open_video_encoder(1920, 1080, 2'500'000, 30)) {
        std::vector<uint8_t> y(1920 * 1080, 16), u(960 * 540, 128), v(960 * 540, 128);
        for (int i = 0; i < MARKERS; ++i) {
            uint8_t level = (i % 2) ? 235 : 16;
            for (int row = BLOCK_Y; row < BLOCK_Y + BLOCK_SIZE; ++row)
                std::fill_n(y.begin() + row * 1920 + BLOCK_X, BLOCK_SIZE, level);
            auto t0 = Clock::now();
            (void)encode_video_frame(*enc, y, u, v);
            encode_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }

    auto r = stats_of(rtp_ms), d = stats_of(dc_ms), e = stats_of(encode_ms);
    double interval = 1000.0 / std::max<uint32_t>(1, pipeline->control->frame_rate.load());
    std::printf("glass_to_glass 1920x1080: %zu frames, %zu KB, frame interval %.1f ms\n", frame_count,
                frame_bytes / 1024, interval);
    std::printf("  rtp path:          median %7.1f ms  p95 %7.1f ms  (%zu markers seen)\n", r.median, r.p95, rtp_ms.size());
    std::printf("  data-channel path: median %7.1f ms  p95 %7.1f ms  (%zu markers seen)\n", d.median, d.p95, dc_ms.size());
    std::printf("  bare encode:       median %7.1f ms  p95 %7.1f ms\n", e.median, e.p95);
    std::printf("  goal: median <= encode + one frame interval = %.1f ms\n", e.median + interval);

    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    std::fflush(stdout);
    std::_Exit(0);  // the pipeline's video thread runs for the life of the process
}
