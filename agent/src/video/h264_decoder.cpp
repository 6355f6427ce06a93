#include "video/h264_decoder.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include "util/logging.hpp"

namespace zr {

namespace {
// Its messages go into our log rather than to standard error.
void openh264_trace(void*, int, const char* text) {
    std::string_view t = text ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    ZR_DEBUG("zr_agent::video", "OpenH264 decoder: {}", t);
}
}  // namespace

Result<H264Decoder> H264Decoder::create() {
    ISVCDecoder* d = nullptr;
    long rc = WelsCreateDecoder(&d);
    if (rc != 0 || !d)
        return fail(fmt::format("OpenH264 decoder could not be created (code {})", rc));
    WelsTraceCallback trace_cb = openh264_trace;
    d->SetOption(DECODER_OPTION_TRACE_CALLBACK, &trace_cb);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (int r = d->Initialize(&p); r != 0) {
        WelsDestroyDecoder(d);
        return fail(fmt::format("OpenH264 decoder could not be initialised (code {})", r));
    }
    H264Decoder out;
    out.dec_ = d;
    return out;
}

H264Decoder& H264Decoder::operator=(H264Decoder&& o) noexcept {
    if (this != &o) {
        this->~H264Decoder();
        dec_ = std::exchange(o.dec_, nullptr);
    }
    return *this;
}

H264Decoder::~H264Decoder() {
    if (!dec_) return;
    auto* d = static_cast<ISVCDecoder*>(dec_);
    d->Uninitialize();
    WelsDestroyDecoder(d);
    dec_ = nullptr;
}

Result<std::optional<I420Image>> H264Decoder::decode(std::span<const uint8_t> au) {
    auto* d = static_cast<ISVCDecoder*>(dec_);
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    DECODING_STATE st = d->DecodeFrameNoDelay(au.data(), int(au.size()), planes, &info);
    if (st != dsErrorFree) return fail(fmt::format("decoding failed (state {:#x})", int(st)));
    if (info.iBufferStatus != 1) return std::optional<I420Image>{};
    const auto& sb = info.UsrData.sSystemBuffer;
    I420Image img;
    img.width = size_t(sb.iWidth);
    img.height = size_t(sb.iHeight);
    const size_t cw = img.width / 2, ch = img.height / 2;
    img.y.resize(img.width * img.height);
    img.u.resize(cw * ch);
    img.v.resize(cw * ch);
    for (size_t r = 0; r < img.height; ++r)
        std::copy_n(info.pDst[0] + r * size_t(sb.iStride[0]), img.width,
                    img.y.data() + r * img.width);
    for (size_t r = 0; r < ch; ++r) {
        std::copy_n(info.pDst[1] + r * size_t(sb.iStride[1]), cw, img.u.data() + r * cw);
        std::copy_n(info.pDst[2] + r * size_t(sb.iStride[1]), cw, img.v.data() + r * cw);
    }
    return std::optional<I420Image>(std::move(img));
}

}  // namespace zr
