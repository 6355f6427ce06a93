#include "video/mf_encoder.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/hw_encoder.hpp"
#include "util/logging.hpp"

namespace zr {

namespace {

using Clock = std::chrono::steady_clock;
using platform::HwCodecSetting;
using platform::HwMessage;

constexpr const char* LOG = "zr_agent::video";
// How long one frame may wait for the transform.
constexpr auto FRAME_DEADLINE = std::chrono::milliseconds(60);
// Sleep between empty polls of an asynchronous transform's event queue.
constexpr auto EVENT_POLL = std::chrono::microseconds(250);
// Output type renegotiations tolerated within one frame.
constexpr uint64_t MAX_RENEGOTIATIONS = 4;
// Consecutive empty frames after which the transform is taken as stuck.
constexpr uint64_t EMPTY_STREAK_LIMIT = 60;
// Bitrates at or below this are asked for as this (transforms refuse tiny rates).
constexpr uint32_t MIN_MF_BITRATE = 100'000;
// Sample times are in 100 ns units.
constexpr uint64_t TICKS_PER_SECOND = 10'000'000;

uint32_t mf_bitrate(uint32_t bps) {
    return bps <= MIN_MF_BITRATE ? MIN_MF_BITRATE : bps;
}

struct StartupCell {
    std::mutex mu;
    const platform::HwEncoderPlatform* for_platform = nullptr;
    std::optional<std::string> error;
};

}  // namespace

Result<void> mf_startup_once(platform::HwEncoderPlatform& p) {
    static StartupCell cell;
    std::lock_guard lk(cell.mu);
    if (cell.for_platform != &p) {
        auto r = p.startup();
        cell.for_platform = &p;
        cell.error = r ? std::nullopt : std::optional<std::string>(r.error().text());
    }
    if (cell.error) return fail(*cell.error);
    return {};
}

MfEncoder::MfEncoder() = default;
MfEncoder::MfEncoder(MfEncoder&& o) noexcept {
    *this = std::move(o);
}
MfEncoder& MfEncoder::operator=(MfEncoder&& o) noexcept {
    if (this == &o) return *this;
    close();
    name = std::move(o.name);
    nv12 = std::move(o.nv12);
    transform = std::move(o.transform);
    async = o.async;
    next_sample_time = o.next_sample_time;
    fed = o.fed;
    produced = o.produced;
    empty_streak = o.empty_streak;
    width = o.width;
    height = o.height;
    fps = o.fps;
    input_buffer_size = o.input_buffer_size;
    input_alignment = o.input_alignment;
    need_input = o.need_input;
    streaming = std::exchange(o.streaming, false);
    began = std::exchange(o.began, false);
    return *this;
}
MfEncoder::~MfEncoder() {
    close();
}

void MfEncoder::close() {
    if (!transform) return;
    if (began) {
        (void)transform->send_message(HwMessage::flush);
        (void)transform->send_message(HwMessage::end_of_stream);
        if (streaming) (void)transform->send_message(HwMessage::end_streaming);
    }
    streaming = false;
    began = false;
    transform.reset();
    nv12 = {};
}

Result<MfEncoder> mf_open_encoder(uint64_t width, uint64_t height, uint32_t bitrate_bps,
                                  uint32_t fps) {
    auto plat = platform::system_hw_encoder();
    if (auto r = plat->init_thread(); !r) return fail(r.error());
    if (auto r = mf_startup_once(*plat); !r) return fail(r.error());
    const uint64_t w = width & ~uint64_t{1}, h = height & ~uint64_t{1};
    if (w == 0 || h == 0 || w > UINT32_MAX || h > UINT32_MAX)
        return fail(fmt::format("bad size {}x{}", width, height));
    auto found = plat->find_hardware_encoder();
    if (!found) return fail(found.error());

    MfEncoder e;
    e.name = found->name.empty() ? "unnamed MFT" : found->name;
    e.transform = std::move(found->transform);
    e.width = uint32_t(w);
    e.height = uint32_t(h);
    e.fps = fps == 0 ? 1 : fps;
    auto& t = *e.transform;

    auto async = t.async_attribute();
    if (!async) return fail(async.error());
    if (*async && **async == 1) {
        if (auto r = t.unlock_async(); !r) return fail(r.error());
        e.async = true;
    }
    const uint32_t rate = mf_bitrate(bitrate_bps);
    if (auto r = t.set_output_type({rate, e.width, e.height, e.fps, 100}); !r)
        return fail(r.error());
    if (auto r = t.set_input_type({e.width, e.height, e.fps, e.width}); !r) return fail(r.error());

    if (auto api = t.codec_api(); !api) {
        ZR_WARN(LOG, "{}: no ICodecAPI ({}) — bitrate is fixed at create", e.name,
                api.error().text());
    } else {
        if (auto r = t.set_codec_value(HwCodecSetting::low_latency, 1); !r)
            ZR_WARN(LOG,
                    "{}: low-latency mode refused ({}) — this MFT may buffer several frames before "
                    "emitting, which reads as lag",
                    e.name, r.error().text());
        if (auto r = t.set_codec_value(HwCodecSetting::rate_control_cbr, 0); !r)
            ZR_WARN(LOG, "{}: CBR rate control refused ({})", e.name, r.error().text());
        if (auto r = t.set_codec_value(HwCodecSetting::mean_bitrate, rate); !r)
            ZR_WARN(LOG, "{}: mean bitrate refused ({})", e.name, r.error().text());
        if (auto r = t.set_codec_value(HwCodecSetting::b_picture_count, 0); !r)
            ZR_DEBUG(LOG, "{}: B-picture count not settable ({})", e.name, r.error().text());
    }
    auto info = t.input_stream_info();
    if (!info) return fail(info.error());
    e.input_buffer_size = info->size;
    e.input_alignment = info->alignment;
    if (e.async) {
        if (auto r = t.event_generator(); !r) return fail(r.error());
    }
    e.nv12.assign(size_t(e.width) * e.height * 3 / 2, 0);
    e.began = true;
    if (auto r = t.send_message(HwMessage::flush); !r) return fail(r.error());
    if (auto r = t.send_message(HwMessage::begin_streaming); !r) return fail(r.error());
    e.streaming = true;
    if (auto r = t.send_message(HwMessage::start_of_stream); !r) return fail(r.error());
    return e;
}

// One output call and what follows from it; true when more output may follow at once.
Result<bool> mf_take_output(MfEncoder& e, std::vector<uint8_t>& out, uint64_t& renegotiations) {
    auto& t = *e.transform;
    auto info = t.output_stream_info();
    if (!info) return fail(info.error());
    std::optional<uint32_t> supply;
    if (!info->provides_samples) supply = std::max<uint32_t>(info->size, 1);
    auto got = t.process_output(supply, info->alignment);
    if (!got) return fail(fmt::format("{}: ProcessOutput: {}", e.name, got.error().text()));
    switch (got->status) {
        case platform::HwOutputStatus::sample:
            if (!got->bytes.empty()) {
                out.insert(out.end(), got->bytes.begin(), got->bytes.end());
                ++e.produced;
            }
            return true;
        case platform::HwOutputStatus::no_sample:
        case platform::HwOutputStatus::need_more_input:
            return false;
        case platform::HwOutputStatus::stream_change:
            if (++renegotiations > MAX_RENEGOTIATIONS)
                return fail(fmt::format("{}: renegotiated its output type {} times on one frame",
                                        e.name, renegotiations));
            if (auto r = t.set_first_available_output_type(); !r) return fail(r.error());
            return true;
    }
    return false;
}

static Result<std::vector<uint8_t>> feed_and_collect(MfEncoder& e) {
    auto& t = *e.transform;
    const size_t n = e.nv12.size();
    const uint64_t s = std::max<uint64_t>(n, e.input_buffer_size);
    if (s > UINT32_MAX) return fail(fmt::format("input buffer {} exceeds what MF can address", s));
    const uint64_t d = TICKS_PER_SECOND / std::max<uint32_t>(e.fps, 1);
    const uint64_t time = e.next_sample_time;
    auto feed = [&]() -> Result<void> {
        auto r = t.process_input(e.nv12, uint32_t(s), e.input_alignment, time, d);
        if (!r) return r;
        ++e.fed;
        return {};
    };
    std::vector<uint8_t> out;
    uint64_t renegotiations = 0;
    e.next_sample_time = time > uint64_t(INT64_MAX) - d ? uint64_t(INT64_MAX) : time + d;

    const auto deadline = Clock::now() + FRAME_DEADLINE;
    if (e.async) {
        const uint64_t earlier = e.produced;
        bool fed = false;
        for (;;) {
            if (e.need_input > 0 && !fed) {
                if (auto r = feed(); !r) return fail(r.error());
                --e.need_input;
                fed = true;
            }
            if (fed && (earlier == 0 || !out.empty())) return out;
            if (Clock::now() >= deadline) {
                if (!fed)
                    return fail(
                        fmt::format("{}: MFT did not ask for input within {}", e.name, "60ms"));
                return out;
            }
            auto ev = t.next_event();
            if (!ev) return fail(fmt::format("{}: GetEvent: {}", e.name, ev.error().text()));
            if (!*ev) {
                std::this_thread::sleep_for(EVENT_POLL);
                continue;
            }
            if ((*ev)->failure) return fail(*(*ev)->failure);
            if ((*ev)->kind == platform::HwEventKind::have_output) {
                if (auto r = mf_take_output(e, out, renegotiations); !r) return fail(r.error());
            } else if ((*ev)->kind == platform::HwEventKind::need_input) {
                if (e.need_input < UINT32_MAX) ++e.need_input;
            }
        }
    }
    if (auto r = feed(); !r) return fail(r.error());
    for (;;) {
        auto more = mf_take_output(e, out, renegotiations);
        if (!more) return fail(more.error());
        if (!*more) return out;
        if (Clock::now() >= deadline)
            return fail(fmt::format("{}: output loop ran past {}", e.name, "60ms"));
    }
}

Result<std::vector<uint8_t>> mf_encode_frame(MfEncoder& e, std::span<const uint8_t> y,
                                             std::span<const uint8_t> u,
                                             std::span<const uint8_t> v) {
    const size_t luma = size_t(e.width) * e.height;
    const size_t chroma = size_t(e.width / 2) * (e.height / 2);
    if (y.size() < luma || u.size() < chroma || v.size() < chroma)
        return fail(fmt::format("short I420 planes for {}x{}", e.width, e.height));
    const size_t n = luma * 3 / 2;
    if (e.nv12.size() != n) e.nv12.assign(n, 0);
    std::copy_n(y.data(), luma, e.nv12.data());
    uint8_t* uv = e.nv12.data() + luma;
    for (size_t j = 0; j < chroma; ++j) {
        uv[2 * j] = u[j];
        uv[2 * j + 1] = v[j];
    }
    auto out = feed_and_collect(e);
    if (!out) return out;
    if (out->empty()) {
        ++e.empty_streak;
        if (e.empty_streak >= EMPTY_STREAK_LIMIT)
            return fail(
                fmt::format("{}: {} consecutive frames produced no bitstream ({} fed, {} out)",
                            e.name, e.empty_streak, e.fed, e.produced));
        return out;
    }
    e.empty_streak = 0;
    return out;
}

bool mf_set_bitrate(MfEncoder& e, uint32_t bitrate_bps, uint32_t fps) {
    if (!e.transform || !e.transform->codec_api()) return false;
    if (!e.transform->set_codec_value(HwCodecSetting::mean_bitrate, mf_bitrate(bitrate_bps)))
        return false;
    e.fps = fps == 0 ? 1 : fps;
    return true;
}

bool mf_force_keyframe(MfEncoder& e) {
    bool ok = e.transform && e.transform->codec_api() &&
              e.transform->set_codec_value(HwCodecSetting::force_keyframe, 1);
    if (!ok)
        ZR_WARN(LOG,
                "{}: refused a forced keyframe — a viewer that loses its decoder cannot recover",
                e.name);
    return ok;
}

bool probe_hardware_encoder() {
    const auto start = Clock::now();
    auto e = mf_open_encoder(1280, 720, 4'000'000, 30);
    if (e) {
        e->close();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ZR_INFO(LOG, "Media Foundation: hardware H.264 encoder available ({:.0f} ms probe)", ms);
        return true;
    }
    ZR_INFO(LOG, "Media Foundation: no hardware encoder ({}) — OpenH264 will be used",
            e.error().text());
    return false;
}

}  // namespace zr
