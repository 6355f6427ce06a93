#include "webrtc/rtp_video_track.hpp"

#include "webrtc/gst_impl.hpp"

namespace zr::webrtc {

namespace {
// Batches kept for a reader that is not reading; older ones go first (feedback is about now).
constexpr size_t MAX_QUEUED_RTCP_BATCHES = 256;
constexpr size_t RTP_HEADER_SIZE = 12;
}  // namespace

RtpVideoTrack::Impl::~Impl() {
    if (appsrc) gst_object_unref(appsrc);
    if (transceiver) gst_object_unref(transceiver);
}

void RtpVideoTrack::Impl::push_rtcp(std::vector<RtcpPacket> batch) {
    std::function<void(Result<std::vector<RtcpPacket>>)> w;
    {
        std::lock_guard lk(mu);
        if (closed) return;
        if (waiter) {
            w = std::move(waiter);
            waiter = nullptr;
        } else {
            if (rtcp.size() >= MAX_QUEUED_RTCP_BATCHES) rtcp.pop_front();
            rtcp.push_back(std::move(batch));
            return;
        }
    }
    w(std::move(batch));
}

void RtpVideoTrack::Impl::close() {
    std::function<void(Result<std::vector<RtcpPacket>>)> w;
    {
        std::lock_guard lk(mu);
        closed = true;
        bound = false;
        w = std::move(waiter);
        waiter = nullptr;
    }
    if (w) w(fail("peer connection closed"));
}

RtpVideoTrack::RtpVideoTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RtpVideoTrack::~RtpVideoTrack() = default;

Result<size_t> RtpVideoTrack::write(std::span<const uint8_t> packet) {
    if (packet.size() < RTP_HEADER_SIZE || (packet[0] >> 6) != 2) return fail("not an RTP packet");
    if (impl_->closed) return fail("peer connection closed");
    if (!impl_->bound || impl_->detached) return size_t(0);
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    std::memcpy(map.data, packet.data(), packet.size());
    // The negotiated payload type and our SSRC; the marker bit stays.
    map.data[1] = uint8_t((map.data[1] & 0x80) | (impl_->payload_type & 0x7f));
    uint32_t ssrc = impl_->ssrc;
    map.data[8] = uint8_t(ssrc >> 24);
    map.data[9] = uint8_t(ssrc >> 16);
    map.data[10] = uint8_t(ssrc >> 8);
    map.data[11] = uint8_t(ssrc);
    gst_buffer_unmap(buf, &map);
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(impl_->appsrc), buf);
    if (r != GST_FLOW_OK)
        return fail(fmt::format("RTP track refused the packet: {}", gst_flow_get_name(r)));
    return packet.size();
}

bool RtpVideoTrack::bound() const {
    return impl_->bound && !impl_->detached;
}
void RtpVideoTrack::detach() {
    impl_->detached = true;
}
uint32_t RtpVideoTrack::ssrc() const {
    return impl_->ssrc;
}
uint8_t RtpVideoTrack::payload_type() const {
    return impl_->payload_type;
}

boost::asio::awaitable<Result<std::vector<RtcpPacket>>> RtpVideoTrack::read_rtcp() {
    auto impl = impl_;
    std::function<void(std::function<void(Result<std::vector<RtcpPacket>>)>)> start =
        [impl](std::function<void(Result<std::vector<RtcpPacket>>)> done) {
            Result<std::vector<RtcpPacket>> now;
            {
                std::lock_guard lk(impl->mu);
                if (!impl->rtcp.empty()) {
                    now = std::move(impl->rtcp.front());
                    impl->rtcp.pop_front();
                } else if (impl->closed) {
                    now = fail("peer connection closed");
                } else if (impl->waiter) {
                    now = fail("RTCP is already being read");
                } else {
                    impl->waiter = std::move(done);
                    return;
                }
            }
            done(std::move(now));
        };
    auto pending = detail::await_completion<Result<std::vector<RtcpPacket>>>(std::move(start));
    co_return co_await std::move(pending);
}

}  // namespace zr::webrtc
