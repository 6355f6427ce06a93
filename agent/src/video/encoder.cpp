#include "video/encoder.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <cstdlib>
#include <mutex>

#include "util/env.hpp"
#include "util/logging.hpp"
#include "video/mf_encoder.hpp"

namespace zr {

namespace {

constexpr const char* LOG = "zr_agent::video";
// OpenH264 refuses frames beyond level 5.1's 4K; checked before initialising.
constexpr uint64_t MAX_LONG_SIDE = 3840;
constexpr uint64_t MAX_SHORT_SIDE = 2160;
// Layers reported by OpenH264 per frame are bounded by its own MAX_LAYER_NUM_OF_FRAME.
constexpr int MAX_LAYERS = 128;

// OpenH264 writes its own messages to standard error unless given a callback: they go into our
// log, at debug, since its warnings are about parameters it then adjusts itself.
void openh264_trace(void*, int, const char* text) {
    std::string_view t = text ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    ZR_DEBUG(LOG, "OpenH264: {}", t);
}

struct OpenH264 {
    ISVCEncoder* enc = nullptr;
    uint32_t bitrate = 0;
    uint32_t fps = 0;
    bool initialised = false;

    ~OpenH264() {
        if (!enc) return;
        if (initialised) enc->Uninitialize();
        WelsDestroySVCEncoder(enc);
    }
};

}  // namespace

struct VideoEncoder::Impl {
    std::unique_ptr<OpenH264> sw;
    std::unique_ptr<MfEncoder> hw;
};

VideoEncoder::VideoEncoder(VideoEncoder&&) noexcept = default;
VideoEncoder& VideoEncoder::operator=(VideoEncoder&&) noexcept = default;
VideoEncoder::~VideoEncoder() = default;

bool VideoEncoder::is_hardware() const {
    return impl_ && impl_->hw;
}

std::string_view VideoEncoder::backend_name() const {
    return is_hardware() ? "Media Foundation (hardware)" : "OpenH264 (software)";
}

bool VideoEncoder::force_keyframe() {
    if (!impl_) return false;
    if (impl_->hw) return mf_force_keyframe(*impl_->hw);
    impl_->sw->enc->ForceIntraFrame(true);
    return true;
}

bool VideoEncoder::set_bitrate(uint32_t bitrate_bps, uint32_t fps) {
    if (!impl_ || !impl_->hw) return false;
    return mf_set_bitrate(*impl_->hw, bitrate_bps, fps);
}

bool hardware_encoding_requested() {
    return env_present("ZR_WIN_HWENC");
}

bool hardware_encoder_available() {
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] { available = probe_hardware_encoder(); });
    return available;
}

Result<VideoEncoder> open_video_encoder(uint64_t width, uint64_t height, uint32_t bitrate_bps,
                                        uint32_t fps) {
    VideoEncoder out;
    out.width_ = width;
    out.height_ = height;
    out.impl_ = std::make_unique<VideoEncoder::Impl>();
    if (hardware_encoding_requested() && hardware_encoder_available()) {
        auto mf = mf_open_encoder(width, height, bitrate_bps, fps);
        if (mf) {
            out.impl_->hw = std::make_unique<MfEncoder>(std::move(*mf));
            return out;
        }
        ZR_WARN(LOG, "Media Foundation session failed ({}); falling back to OpenH264",
                mf.error().text());
    }
    auto sw = std::make_unique<OpenH264>();
    int rc = WelsCreateSVCEncoder(&sw->enc);
    if (rc != 0 || !sw->enc) {
        sw->enc = nullptr;
        return fail(fmt::format("OpenH264 encoder could not be created (code {})", rc));
    }
    WelsTraceCallback trace_cb = openh264_trace;
    sw->enc->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &trace_cb);
    sw->bitrate = bitrate_bps;
    sw->fps = fps;
    out.impl_->sw = std::move(sw);
    return out;
}

static Result<void> initialise(OpenH264& s, uint64_t w, uint64_t h) {
    uint64_t longer = std::max(w, h), shorter = std::min(w, h);
    if (longer > MAX_LONG_SIDE || shorter > MAX_SHORT_SIDE)
        return fail("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    if (s.bitrate > 2'147'483'647u)
        return fail(fmt::format("bitrate {} does not fit the encoder", s.bitrate));
    SEncParamExt p{};
    int rc = s.enc->GetDefaultParams(&p);
    if (rc != 0) return fail(fmt::format("OpenH264 GetDefaultParams failed (code {})", rc));
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = static_cast<int>(w);
    p.iPicHeight = static_cast<int>(h);
    p.iTargetBitrate = static_cast<int>(s.bitrate);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(s.fps);
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = true;
    p.iMultipleThreadIdc = 0;
    p.bEnableDenoise = false;
    rc = s.enc->InitializeExt(&p);
    if (rc != 0) return fail(fmt::format("OpenH264 InitializeExt failed (code {})", rc));
    int quiet = WELS_LOG_QUIET;
    int fmt_i420 = videoFormatI420;
    rc = s.enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    if (rc == 0) rc = s.enc->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt_i420);
    if (rc != 0) {
        s.enc->Uninitialize();
        return fail(fmt::format("OpenH264 SetOption failed (code {})", rc));
    }
    s.initialised = true;
    return {};
}

Result<std::vector<uint8_t>> encode_video_frame(VideoEncoder& enc, std::span<const uint8_t> y,
                                                std::span<const uint8_t> u,
                                                std::span<const uint8_t> v) {
    if (!enc.impl_) return fail("encoder is not open");
    if (enc.impl_->hw) return mf_encode_frame(*enc.impl_->hw, y, u, v);
    OpenH264& s = *enc.impl_->sw;
    const uint64_t w = enc.width_, h = enc.height_;
    const uint64_t cw = w / 2, ch = h / 2;
    if (y.size() != w * h || u.size() != cw * ch || v.size() != cw * ch)
        return fail(fmt::format("I420 planes of {}+{}+{} bytes do not match {}x{}", y.size(),
                                u.size(), v.size(), w, h));
    if (!s.initialised) {
        if (auto r = initialise(s, w, h); !r) return fail(r.error());
    }
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = static_cast<int>(w);
    pic.iStride[1] = static_cast<int>(cw);
    pic.iStride[2] = static_cast<int>(cw);
    pic.iStride[3] = 0;
    // OpenH264 takes non-const planes but only reads them.
    pic.pData[0] = const_cast<uint8_t*>(y.data());
    pic.pData[1] = const_cast<uint8_t*>(u.data());
    pic.pData[2] = const_cast<uint8_t*>(v.data());
    pic.iPicWidth = static_cast<int>(w);
    pic.iPicHeight = static_cast<int>(h);
    pic.uiTimeStamp = 0;
    SFrameBSInfo info{};
    int rc = s.enc->EncodeFrame(&pic, &info);
    if (rc != 0) return fail(fmt::format("OpenH264 EncodeFrame failed (code {})", rc));
    std::vector<uint8_t> out;
    size_t total = 0;
    int layers = std::min(info.iLayerNum, MAX_LAYERS);
    for (int l = 0; l < layers; ++l) {
        const SLayerBSInfo& li = info.sLayerInfo[l];
        for (int n = 0; n < li.iNalCount; ++n) total += static_cast<size_t>(li.pNalLengthInByte[n]);
    }
    out.reserve(total);
    for (int l = 0; l < layers; ++l) {
        const SLayerBSInfo& li = info.sLayerInfo[l];
        const uint8_t* p = li.pBsBuf;
        for (int n = 0; n < li.iNalCount; ++n) {
            size_t len = static_cast<size_t>(li.pNalLengthInByte[n]);
            out.insert(out.end(), p, p + len);
            p += len;
        }
    }
    return out;
}

}  // namespace zr
