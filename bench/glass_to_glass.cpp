// Glass-to-glass latency at 1080p on a private Xvfb screen: a block drawn at a known monotonic
// time is looked for in the pictures the test viewer decodes from the agent's stream, carried
// over loopback once as RTP and once in pieces on the "video" channel, beside the bare encode
// time of frames of the same screen; and the bitrate each path settles at on that screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/own_xvfb.hpp"
#include "util/runtime.hpp"
#include "video/encoder.hpp"
#include "video/frame_convert.hpp"
#include "video/video_pipeline.hpp"
#include "video/video_transport.hpp"
#include "viewer/viewer.hpp"

using namespace zr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Markers per path; at about 4 a second this keeps each path near 12 s.
constexpr int MARKERS = 48;
constexpr auto MARKER_PERIOD = 250ms;
// Added to each period in turn so that markers do not lock to the capture ticks.
constexpr int MARKER_JITTER_MS = 37;
// The block: large enough to survive scaling and quantisation, small enough to be a cheap change.
constexpr int BLOCK_X = 128, BLOCK_Y = 128, BLOCK_SIZE = 256;
constexpr int SCREEN_W = 1920, SCREEN_H = 1080;
// The first pictures and the rate controller settle before markers start.
constexpr auto SETTLE = 2s;
constexpr auto CONNECT_LIMIT = 20s;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Stats {
    double median = 0, p95 = 0;
};
Stats stats_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

class Screen {
  public:
    explicit Screen(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_) return;
        root_ = DefaultRootWindow(dpy_);
        gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    }
    ~Screen() {
        if (!dpy_) return;
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    void block(bool white) {
        XSetForeground(dpy_, gc_, white ? WhitePixel(dpy_, 0) : BlackPixel(dpy_, 0));
        XFillRectangle(dpy_, root_, gc_, BLOCK_X, BLOCK_Y, BLOCK_SIZE, BLOCK_SIZE);
        XSync(dpy_, False);
    }

    // The whole screen as I420, converted the way the capture path converts it.
    std::vector<uint8_t> grab_i420() {
        std::vector<uint8_t> out(SCREEN_W * SCREEN_H * 3 / 2);
        XImage* img = XGetImage(dpy_, root_, 0, 0, SCREEN_W, SCREEN_H, AllPlanes, ZPixmap);
        if (!img) return {};
        BgraSource src{reinterpret_cast<const uint8_t*>(img->data),
                       size_t(img->bytes_per_line) * SCREEN_H, size_t(img->bytes_per_line),
                       SCREEN_W, SCREEN_H};
        uint8_t* y = out.data();
        uint8_t* u = y + SCREEN_W * SCREEN_H;
        I420Planes dst{y, u, u + SCREEN_W * SCREEN_H / 4, SCREEN_W, SCREEN_H};
        convert_bgra_to_i420(src, dst);
        XDestroyImage(img);
        return out;
    }

  private:
    Display* dpy_ = nullptr;
    Window root_ = 0;
    GC gc_ = nullptr;
};

// Markers drawn and the moments the viewer saw each.
class MarkerLog {
  public:
    void drawn(bool white) {
        std::lock_guard lk(mu_);
        marks_.push_back({Clock::now(), white});
    }
    // A decoded picture; the block's centre tells which marker it shows.
    void seen(const testing::Picture& pic) {
        auto now = Clock::now();
        size_t cx = size_t(BLOCK_X + BLOCK_SIZE / 2) * size_t(pic.width) / SCREEN_W;
        size_t cy = size_t(BLOCK_Y + BLOCK_SIZE / 2) * size_t(pic.height) / SCREEN_H;
        bool white = pic.y[cy * size_t(pic.y_stride) + cx] > 128;
        std::lock_guard lk(mu_);
        ++pictures_;
        width_ = pic.width;
        height_ = pic.height;
        if (shown_ && *shown_ == white) return;
        shown_ = white;
        // The first unmatched marker of this colour is the one that just arrived.
        for (size_t i = next_; i < marks_.size(); ++i)
            if (marks_[i].white == white) {
                latencies_.push_back(ms_between(marks_[i].at, now));
                next_ = i + 1;
                break;
            }
    }
    std::vector<double> latencies() {
        std::lock_guard lk(mu_);
        return latencies_;
    }
    uint64_t pictures() {
        std::lock_guard lk(mu_);
        return pictures_;
    }
    std::pair<int, int> size() {
        std::lock_guard lk(mu_);
        return {width_, height_};
    }

  private:
    struct Mark {
        Clock::time_point at;
        bool white;
    };
    std::mutex mu_;
    std::vector<Mark> marks_;
    size_t next_ = 0;
    std::optional<bool> shown_;
    std::vector<double> latencies_;
    uint64_t pictures_ = 0;
    int width_ = 0, height_ = 0;
};

template <typename T>
T run_on(Runtime& rt, asio::awaitable<T> aw) {
    return asio::co_spawn(rt.io(), std::move(aw), asio::use_future).get();
}

struct PathResult {
    std::vector<double> latencies;
    uint64_t pictures = 0;
    int width = 0, height = 0;
    uint32_t bitrate = 0, fps = 0;  // the pipeline's settings while the markers ran
    uint32_t carry = 0;             // the link rate the rate controller believed at the end
    uint64_t sent_bps = 0;          // what the path handed to its transport while the markers ran
    std::string error;
};

PathResult failed(std::string error) {
    PathResult r;
    r.error = std::move(error);
    return r;
}

// One session over loopback: the agent's side is a peer connection with the session's video
// tasks on the monitor's pipeline; the test viewer answers and decodes.
PathResult measure(Runtime& rt, Screen& screen, bool rtp) {
    PathResult out;
    MarkerLog log;
    const std::string session = rtp ? "bench-rtp-session" : "bench-dc-session";
    webrtc::PeerConfig config;
    config.log_name = "agent";
    auto pc = webrtc::PeerConnection::create(rt.io().get_executor(), config);
    if (!pc) return failed(pc.error().text());
    std::shared_ptr<webrtc::PeerConnection> agent = *pc;
    std::shared_ptr<webrtc::RtpVideoTrack> track;
    if (rtp) track = agent->add_video_track({}).value();
    auto video = agent->create_data_channel(
        "video",
        {.ordered = false, .max_retransmits = std::nullopt, .max_packet_lifetime_ms = 200});
    if (!video) return failed(video.error().text());

    auto pipeline = start_video_pipeline(0);
    // A new session on a monitor nobody watches starts its controller afresh.
    reset_controller(*pipeline->control);
    auto path = std::make_shared<RtpPathState>();
    if (!rtp) path->set(RtpPath::data_channel);
    auto up = std::make_shared<std::atomic<bool>>(false);
    agent->on_state_change(
        [up](webrtc::PeerState s) { up->store(s == webrtc::PeerState::connected); });
    auto closed = ChannelClosedSignal::create(1);
    auto open = std::make_shared<std::atomic<bool>>(false);
    (*video)->on_open([open] { open->store(true); });
    (*video)->on_close([closed] { fire(*closed); });
    (*video)->on_error([closed](Error) { fire(*closed); });

    std::weak_ptr<webrtc::PeerConnection> weak = agent;
    testing::ViewerOptions opts{
        .accept_video = rtp,
        .decode = true,
        .log_name = "viewer",
        .on_picture = [&log](const testing::Picture& p, std::string_view) { log.seen(p); }};
    auto viewer = testing::TestViewer::create(opts, [&rt, weak](const json& d) {
        auto p = weak.lock();
        if (!p) return;
        if (d["kind"] == "answer") {
            webrtc::SessionDescription answer{webrtc::SdpType::answer, d["sdp"].get<std::string>()};
            (void)run_on(rt, p->set_remote_description(std::move(answer)));
        } else {
            (void)p->add_remote_candidate({d["candidate"].get<std::string>(), std::nullopt, 0});
        }
    });
    if (!viewer) return failed(viewer.error().text());
    agent->on_local_candidate([wv = std::weak_ptr(*viewer)](webrtc::IceCandidate c) {
        auto v = wv.lock();
        if (!v) return;
        (void)v->handle_signal({{"kind", "ice"},
                                {"candidate", c.candidate},
                                {"sdpMid", *c.sdp_mid},
                                {"sdpMLineIndex", *c.sdp_mline_index}});
    });

    if (rtp) {
        spawn_rtp_video_forwarder(session, pipeline, pipeline->frames->subscribe(), agent, track,
                                  path, up);
        spawn_rtcp_feedback_reader(session, track, pipeline);
    }
    spawn_video_channel_tasks(session, *video, pipeline, pipeline->frames->subscribe(), closed,
                              open, path, agent);

    auto offer = run_on(rt, agent->create_offer());
    if (!offer) return failed(offer.error().text());
    auto local = *offer;
    if (auto r = run_on(rt, agent->set_local_description(std::move(local))); !r)
        return failed(r.error().text());
    if (auto r = (*viewer)->handle_signal({{"kind", "offer"}, {"sdp", offer->sdp}}); !r)
        return failed(r.error().text());
    // What the answer check does with an answer that keeps the H.264 section.
    if (rtp) path->move(RtpPath::awaiting_answer, RtpPath::rtp_trial);

    if (!(*viewer)->wait([](const testing::ViewerRecord& r) { return r.decoded > 0; },
                         CONNECT_LIMIT))
        out.error = "no picture decoded";
    if (out.error.empty()) {
        std::this_thread::sleep_for(SETTLE);
        auto& sent = pipeline->control->delivery().bytes_sent.total;
        const uint64_t sent_before = sent.load();
        const auto markers_from = Clock::now();
        bool white = false;
        for (int i = 0; i < MARKERS; ++i) {
            white = !white;
            log.drawn(white);
            screen.block(white);
            std::this_thread::sleep_for(MARKER_PERIOD +
                                        std::chrono::milliseconds(i * MARKER_JITTER_MS % 33));
        }
        std::this_thread::sleep_for(MARKER_PERIOD);
        out.bitrate = pipeline->control->rate().target_bitrate.load();
        out.fps = pipeline->control->rate().frame_rate.load();
        out.carry = pipeline->control->rate().carry_bps.load();
        out.sent_bps = (sent.load() - sent_before) * 8000 /
                       uint64_t(std::max(1.0, ms_between(markers_from, Clock::now())));
    }
    out.latencies = log.latencies();
    out.pictures = log.pictures();
    std::tie(out.width, out.height) = log.size();
    if (rtp && path->get() != RtpPath::rtp && out.error.empty())
        out.error = "the RTP path was never selected";
    viewer->reset();
    agent->close();
    return out;
}

// Encode time of the screen's own frames with the block changing in each, at the pipeline's
// rate settings.
std::vector<double> bare_encode(Screen& screen, uint32_t bitrate, uint32_t fps) {
    std::vector<std::vector<uint8_t>> frames;
    for (bool white : {false, true}) {
        screen.block(white);
        frames.push_back(screen.grab_i420());
        if (frames.back().empty()) return {};
    }
    auto enc = open_video_encoder(SCREEN_W, SCREEN_H, bitrate, fps);
    if (!enc) return {};
    const size_t ys = SCREEN_W * SCREEN_H, cs = ys / 4;
    std::vector<double> out;
    for (int i = 0; i < MARKERS + 1; ++i) {
        const auto& f = frames[size_t(i % 2)];
        std::span<const uint8_t> all(f);
        auto t0 = Clock::now();
        (void)encode_video_frame(*enc, all.subspan(0, ys), all.subspan(ys, cs),
                                 all.subspan(ys + cs, cs));
        if (i > 0) out.push_back(ms_between(t0, Clock::now()));  // the first is a keyframe
    }
    return out;
}

void print_path(const char* name, const PathResult& r) {
    auto s = stats_of(r.latencies);
    std::printf(
        "  %-18s median %7.1f ms  p95 %7.1f ms  (%zu of %d markers seen, %llu pictures "
        "%dx%d; settled at %u kbps, %llu kbps sent, %u kbps believed carried)%s%s\n",
        name, s.median, s.p95, r.latencies.size(), MARKERS,
        static_cast<unsigned long long>(r.pictures), r.width, r.height, r.bitrate / 1000,
        static_cast<unsigned long long>(r.sent_bps / 1000), r.carry / 1000,
        r.error.empty() ? "" : "  error: ", r.error.c_str());
}

int run_bench() {
    testing::OwnXvfb xvfb("1920x1080x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "glass_to_glass: Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    Screen screen(xvfb.display());
    if (!screen.ok()) {
        std::fprintf(stderr, "glass_to_glass: cannot open %s\n", xvfb.display().c_str());
        return 1;
    }
    screen.block(false);

    Runtime rt(4, 2);
    PathResult rtp = measure(rt, screen, true);
    PathResult dc = measure(rt, screen, false);

    const uint32_t fps = std::max<uint32_t>(1, rtp.fps);
    const uint32_t bitrate = std::max<uint32_t>(150'000, rtp.bitrate);
    auto e = stats_of(bare_encode(screen, bitrate, fps));
    const double interval = 1000.0 / fps;

    std::printf("glass_to_glass %dx%d, %u fps (frame interval %.1f ms), target %u kbps\n", SCREEN_W,
                SCREEN_H, fps, interval, bitrate / 1000);
    print_path("rtp path:", rtp);
    print_path("data-channel path:", dc);
    std::printf("  %-18s median %7.1f ms  p95 %7.1f ms\n", "bare encode:", e.median, e.p95);
    std::printf("  goal: median <= encode + one frame interval = %.1f ms\n", e.median + interval);
    std::printf(
        "  settled bitrate: data channel %u kbps, rtp %u kbps, ratio %.2f (goal >= 0.8; the data "
        "channel's target stays within 115%% of the rate its link was seen to carry, %u kbps on "
        "this screen)\n",
        dc.bitrate / 1000, rtp.bitrate / 1000, double(dc.bitrate) / std::max(1u, rtp.bitrate),
        dc.carry / 1000);
    rt.shutdown();
    return 0;
}

}  // namespace

int main() {
    int rc = run_bench();
    std::fflush(stdout);
    // The pipeline's video thread runs for the life of the process.
    std::_Exit(rc);
}
