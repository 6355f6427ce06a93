#include "viewer/h264_receiver.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include "video/rtp_packetizer.hpp"
#include "video/video_piece.hpp"

namespace zr::testing {

namespace {
constexpr uint8_t NAL_STAP_A = 24;
constexpr uint8_t NAL_FU_A = 28;
constexpr uint8_t NAL_IDR = 5;
}  // namespace

void RtpH264Depacketizer::add_nal(std::span<const uint8_t> nal) {
    if (nal.empty()) return;
    static const uint8_t start[4] = {0, 0, 0, 1};
    cur_.annexb.insert(cur_.annexb.end(), start, start + 4);
    cur_.annexb.insert(cur_.annexb.end(), nal.begin(), nal.end());
    if ((nal[0] & 0x1f) == NAL_IDR) cur_.keyframe = true;
}

std::vector<AccessUnit> RtpH264Depacketizer::push(std::span<const uint8_t> rtp) {
    std::vector<AccessUnit> out;
    auto pkt = parse_rtp_packet(rtp);
    if (!pkt || pkt->payload.empty()) return out;
    const auto& h = pkt->header;
    if (open_ && h.timestamp != cur_.timestamp) {
        cur_.complete = false;  // its marker never came
        out.push_back(std::move(cur_));
        cur_ = {};
        open_ = false;
        in_fu_ = false;
    }
    if (!open_) {
        cur_ = {};
        cur_.timestamp = h.timestamp;
        open_ = true;
    } else if (last_seq_ && uint16_t(*last_seq_ + 1) != h.seq) {
        cur_.complete = false;
    }
    last_seq_ = h.seq;

    auto p = pkt->payload;
    uint8_t type = p[0] & 0x1f;
    if (type == NAL_STAP_A) {
        size_t off = 1;
        while (off + 2 <= p.size()) {
            size_t n = size_t(p[off]) << 8 | p[off + 1];
            off += 2;
            if (off + n > p.size()) {
                cur_.complete = false;
                break;
            }
            add_nal(p.subspan(off, n));
            off += n;
        }
    } else if (type == NAL_FU_A) {
        if (p.size() < 2) {
            cur_.complete = false;
        } else {
            bool start = p[1] & 0x80;
            bool end = p[1] & 0x40;
            if (start) {
                uint8_t header = uint8_t((p[0] & 0xe0) | (p[1] & 0x1f));
                static const uint8_t sc[4] = {0, 0, 0, 1};
                cur_.annexb.insert(cur_.annexb.end(), sc, sc + 4);
                cur_.annexb.push_back(header);
                if ((header & 0x1f) == NAL_IDR) cur_.keyframe = true;
                in_fu_ = true;
            } else if (!in_fu_) {
                cur_.complete = false;
            }
            if (in_fu_) cur_.annexb.insert(cur_.annexb.end(), p.begin() + 2, p.end());
            if (end) in_fu_ = false;
        }
    } else {
        add_nal(p);
    }
    if (h.marker) {
        if (in_fu_) cur_.complete = false;
        out.push_back(std::move(cur_));
        cur_ = {};
        open_ = false;
        in_fu_ = false;
    }
    return out;
}

Result<std::optional<PieceFrame>> PieceAssembler::push(std::span<const uint8_t> message) {
    auto h = parse_video_piece_header(message);
    if (!h) return fail(h.error());
    auto payload = message.subspan(VIDEO_PIECE_HEADER_BYTES);
    if (!frame_ || *frame_ != h->frame_number) {
        if (frame_) ++incomplete_;  // the previous frame never saw its last piece
        frame_ = h->frame_number;
        keyframe_ = h->keyframe;
        next_index_ = 0;
        broken_ = false;
        data_.clear();
    }
    if (h->piece_index != next_index_) broken_ = true;
    next_index_ = uint16_t(h->piece_index + 1);
    data_.insert(data_.end(), payload.begin(), payload.end());
    if (!h->last) return std::optional<PieceFrame>();
    frame_.reset();
    if (broken_) {
        ++incomplete_;
        return std::optional<PieceFrame>();
    }
    return std::optional<PieceFrame>(PieceFrame{h->frame_number, keyframe_, std::move(data_)});
}

struct H264Decoder::Impl {
    ISVCDecoder* dec = nullptr;
    ~Impl() {
        if (dec) {
            dec->Uninitialize();
            WelsDestroyDecoder(dec);
        }
    }
};

H264Decoder::H264Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Decoder::~H264Decoder() = default;

Result<std::unique_ptr<H264Decoder>> H264Decoder::create() {
    auto impl = std::make_unique<Impl>();
    if (WelsCreateDecoder(&impl->dec) != 0 || !impl->dec)
        return fail("OpenH264 decoder not available");
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    if (impl->dec->Initialize(&param) != 0) return fail("OpenH264 decoder did not initialise");
    return std::unique_ptr<H264Decoder>(new H264Decoder(std::move(impl)));
}

Result<std::optional<Picture>> H264Decoder::decode(std::span<const uint8_t> annexb) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    auto rc = impl_->dec->DecodeFrameNoDelay(annexb.data(), int(annexb.size()), planes, &info);
    if (rc != dsErrorFree) return fail(fmt::format("H.264 decoding failed ({})", int(rc)));
    if (info.iBufferStatus != 1) return std::optional<Picture>();
    return std::optional<Picture>(Picture{info.UsrData.sSystemBuffer.iWidth,
                                          info.UsrData.sSystemBuffer.iHeight, planes[0],
                                          info.UsrData.sSystemBuffer.iStride[0]});
}

}  // namespace zr::testing
