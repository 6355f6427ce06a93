#include "video/self_tests.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/hw_encoder.hpp"
#include "video/encoder.hpp"
#include "video/h264_decoder.hpp"
#include "video/mf_encoder.hpp"
#include "video/send_loop.hpp"
#include "video/video_pipeline.hpp"

namespace zr {

namespace {

using Clock = std::chrono::steady_clock;

// Frames of the probe clip and of the encoder self-test.
constexpr int PROBE_FRAMES = 30;
constexpr int SELFTEST_FRAMES = 5;

void line(std::FILE* out, const std::string& s) {
    std::fputs(s.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

// Frame i of the probe clip: a grey level per frame and a white band moving down.
void draw_probe_frame(int i, size_t w, size_t h, std::vector<uint8_t>& y) {
    std::fill(y.begin(), y.end(), uint8_t(16 + 4 * (i % 8)));
    const size_t z = (11 * size_t(i)) % h;
    const size_t end = std::min(z + 64, h);
    std::fill(y.begin() + ptrdiff_t(z * w), y.begin() + ptrdiff_t(end * w), uint8_t(235));
}

}  // namespace

bool has_nal_type(std::span<const uint8_t> b, uint8_t t) {
    size_t p = 0;
    while (p + 4 <= b.size()) {
        size_t hdr = 0;
        if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1)
            hdr = p + 3;
        else if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1 && p + 4 < b.size())
            hdr = p + 4;
        if (hdr == 0) {
            ++p;
            continue;
        }
        if ((b[hdr] & 0x1f) == t) return true;
        p = hdr + 1;
    }
    return false;
}

int run_mfprobe(std::optional<std::pair<uint32_t, uint32_t>> size) {
    return run_mfprobe_to(stdout, size);
}

int run_mfprobe_to(std::FILE* out, std::optional<std::pair<uint32_t, uint32_t>> size) {
    line(out, fmt::format("mfprobe pid {}", getpid()));
    auto plat = platform::system_hw_encoder();
    Result<void> ready = plat->init_thread();
    if (ready) ready = mf_startup_once(*plat);
    if (ready) {
        auto found = plat->find_hardware_encoder();
        if (!found) {
            ready = fail(found.error());
        } else {
            line(out, fmt::format("MFT {}", found->name.empty() ? "unnamed MFT" : found->name));
        }
    }
    if (!ready) {
        line(out, fmt::format("ABSENT {}", ready.error().text()));
        return 2;
    }

    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    if (size)
        sizes.push_back(*size);
    else
        sizes = {{1920, 1080}, {2560, 1440}, {3840, 2160}};
    int status = 3;
    for (auto [w, h] : sizes) {
        line(out, fmt::format("TRY {} {}", w, h));
        std::string reason;
        auto enc = mf_open_encoder(w & ~1u, h & ~1u, 12'000'000, 30);
        if (!enc) {
            line(out, fmt::format("NO {} {} {}", w, h, "create: " + enc.error().text()));
            return status;
        }
        line(out, fmt::format("ASYNC {}", enc->async ? "true" : "false"));
        auto dec = H264Decoder::create();
        if (!dec) {
            line(out, fmt::format("NO {} {} {}", w, h, "decoder: " + dec.error().text()));
            return status;
        }
        const size_t ew = w & ~1u, eh = h & ~1u;
        std::vector<uint8_t> y(ew * eh), uv((ew / 2) * (eh / 2), 128);
        uint64_t with_bytes = 0, total = 0, idrs = 0, largest_idr = 0, sps = 0, decoded = 0,
                 errors = 0;
        bool live_retune = false;
        std::vector<double> times;
        for (int i = 0; i < PROBE_FRAMES && reason.empty(); ++i) {
            draw_probe_frame(i, ew, eh, y);
            if ((i == 0 || i == 15) && !mf_force_keyframe(*enc)) {
                reason =
                    "forced keyframe refused — a viewer that loses its decoder could never recover";
                break;
            }
            if (i == 10) live_retune = mf_set_bitrate(*enc, 6'000'000, 24);
            const auto t0 = Clock::now();
            auto r = mf_encode_frame(*enc, y, uv, uv);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (!r) {
                reason = fmt::format("encode frame {}: {}", i, r.error().text());
                break;
            }
            times.push_back(ms);
            if (r->empty()) continue;
            ++with_bytes;
            total += r->size();
            if (has_nal_type(*r, 5)) {
                ++idrs;
                largest_idr = std::max<uint64_t>(largest_idr, r->size());
            }
            if (has_nal_type(*r, 7)) ++sps;
            auto d = dec->decode(*r);
            if (!d)
                ++errors;
            else if (*d)
                ++decoded;
        }
        enc->close();
        if (reason.empty()) {
            std::sort(times.begin(), times.end());
            const size_t n = times.size();
            const double p50 = n ? times[n / 2] : 0, p95 = n ? times[n * 95 / 100] : 0;
            if (3 * with_bytes < PROBE_FRAMES)
                reason = fmt::format("only {} of {} frames produced any bytes", with_bytes,
                                     PROBE_FRAMES);
            else if (total == 0)
                reason = "no bitstream at all";
            else if (idrs == 0)
                reason = "no IDR in the whole run";
            else if (sps == 0)
                reason = "IDRs carry no in-band SPS — a late joiner could never decode";
            else if (errors > 0 || 2 * decoded < with_bytes)
                reason = fmt::format("reference decoder followed only {} of {} ({} errors)",
                                     decoded, with_bytes, errors);
            else {
                line(out,
                     fmt::format("OK {} {} {}/{} frames, {} bytes, {} IDR (largest {} KB), {} SPS, "
                                 "{} decoded, live-retune={}, p50={:.1f}ms p95={:.1f}ms",
                                 w, h, with_bytes, PROBE_FRAMES, total, idrs, largest_idr / 1024,
                                 sps, decoded, live_retune ? "true" : "false", p50, p95));
                status = 0;
                continue;
            }
        }
        line(out, fmt::format("NO {} {} {}", w, h, reason));
        return status;
    }
    return status;
}

// A failure ends the command here: its message on standard error, status 1.
Result<> encoder_selftest() {
    auto r = encoder_selftest_to(stdout);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        std::fflush(stdout);
        std::exit(1);
    }
    return r;
}

Result<> encoder_selftest_to(std::FILE* out) {
    constexpr size_t W = 1280, H = 720;
    auto enc = open_video_encoder(W, H, 4'000'000, 30);
    if (!enc) return fail("encoder: " + enc.error().text());
    std::vector<uint8_t> y(W * H), u((W / 2) * (H / 2)), v((W / 2) * (H / 2));
    for (int n = 0; n < SELFTEST_FRAMES; ++n) {
        fill_test_pattern(uint64_t(n), W, H, y.data(), u.data(), v.data());
        auto r = encode_video_frame(*enc, y, u, v);
        if (!r) return fail(fmt::format("encode frame {}: {}", n, r.error().text()));
        std::string first;
        for (size_t i = 0; i < std::min<size_t>(8, r->size()); ++i)
            first += fmt::format("{}{:02x}", i ? ", " : "", (*r)[i]);
        line(out, fmt::format("frame {}: {} bytes  first8=[{}]", n, r->size(), first));
    }
    return {};
}

Result<> stream_test_report(uint64_t seconds, uint64_t monitor) {
    return stream_test_report_to(stdout, seconds, monitor);
}

Result<> stream_test_report_to(std::FILE* out, uint64_t seconds, uint64_t monitor) {
    auto p = start_video_pipeline(monitor);
    auto rx = p->frames->subscribe();
    request_join_keyframe(*p);
    const auto start = Clock::now();
    uint64_t frames = 0, keyframes = 0, lagged = 0, bytes = 0;
    double first_ms = -1;
    const auto end = start + std::chrono::seconds(seconds);
    bool closed = false;
    while (!closed && Clock::now() < end) {
        // Each wait is bounded by the time left, so a silent pipeline cannot hold the report.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        auto r = rx.recv_for(std::max(left, std::chrono::milliseconds(1)));
        if (!r) continue;
        switch (r->status) {
            case RecvStatus::closed:
                closed = true;
                break;
            case RecvStatus::lagged:
                lagged += r->skipped;
                break;
            case RecvStatus::value: {
                if (frames == 0)
                    first_ms =
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                ++frames;
                if ((*r->value)->keyframe) ++keyframes;
                bytes += (*r->value)->data->size();
                break;
            }
        }
    }
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    line(out, fmt::format("frames {} in {:.1f}s = {:.1f} fps", frames, t,
                          t > 0 ? double(frames) / t : 0.0));
    line(out, fmt::format("keyframes {}, lagged {}", keyframes, lagged));
    line(out, fmt::format("bytes {} KB = {:.2f} Mbps", bytes / 1024,
                          t > 0 ? double(bytes) * 8 / t / 1'000'000 : 0.0));
    line(out, fmt::format("first frame after {:.0f} ms", first_ms));
    line(out,
         frames > 0 && keyframes > 0 ? "VERDICT: PASS — the hub is streaming" : "VERDICT: FAIL");
    rx = FrameReceiver{};
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return {};
}

}  // namespace zr
