#include "session/clipboard_forwarding.hpp"

#include "util/json.hpp"
#include "util/logging.hpp"
#include "video/video_transport.hpp"

namespace zr {
namespace {

constexpr const char* LOG = "zr_agent::webrtc_peer";
namespace asio = boost::asio;

bool gone(ChannelReady s) {
    return s == ChannelReady::closing || s == ChannelReady::closed;
}

}  // namespace

std::string clipboard_text_message(const std::string& text) {
    return to_compact(json{{"t", "clipboard"}, {"text", text}});
}

size_t clipboard_blob_piece_count(size_t png_size) {
    return std::max<size_t>(1, (png_size + CLIPBOARD_BLOB_PIECE - 1) / CLIPBOARD_BLOB_PIECE);
}

std::vector<uint8_t> clipboard_blob_piece(std::span<const uint8_t> png, size_t i) {
    size_t from = std::min(png.size(), i * CLIPBOARD_BLOB_PIECE);
    size_t to = std::min(png.size(), from + CLIPBOARD_BLOB_PIECE);
    std::vector<uint8_t> piece;
    piece.reserve(1 + to - from);
    piece.push_back(i + 1 == clipboard_blob_piece_count(png.size()) ? 1 : 0);
    piece.insert(piece.end(), png.begin() + static_cast<ptrdiff_t>(from),
                 png.begin() + static_cast<ptrdiff_t>(to));
    return piece;
}

asio::awaitable<void> clipboard_forwarder(BroadcastReceiver<std::string> rx, TextChannel channel,
                                          std::string short_id) {
    for (;;) {
        auto r = co_await rx.recv();
        if (r.status == RecvStatus::closed) co_return;
        if (r.status == RecvStatus::lagged) continue;
        auto sent = channel.send_text(clipboard_text_message(*r.value));
        if (sent) continue;
        if (gone(channel.ready_state())) co_return;
        ZR_DEBUG(LOG, "session {}: clipboard text not sent ({})", short_id, sent.error().text());
    }
}

asio::awaitable<void> blob_forwarder(BroadcastReceiver<ClipboardPng> rx, BinaryChannel channel,
                                     std::string short_id) {
    for (;;) {
        auto r = co_await rx.recv();
        if (r.status == RecvStatus::closed) co_return;
        if (r.status == RecvStatus::lagged) continue;
        const ClipboardPng& png = *r.value;
        std::span<const uint8_t> bytes =
            png ? std::span<const uint8_t>(*png) : std::span<const uint8_t>();
        size_t n = clipboard_blob_piece_count(bytes.size());
        for (size_t i = 0; i < n; ++i) {
            auto sent = channel.send_binary(clipboard_blob_piece(bytes, i));
            if (sent) continue;
            if (gone(channel.ready_state())) co_return;
            // The rest of a cut image would only confuse the viewer's assembly.
            ZR_DEBUG(LOG, "session {}: clipboard image not sent ({})", short_id,
                     sent.error().text());
            break;
        }
    }
}

BinaryChannel binary_channel(std::weak_ptr<webrtc::DataChannel> weak) {
    BinaryChannel b;
    b.ready_state = [weak] {
        auto ch = weak.lock();
        return ch ? channel_ready(ch->ready_state()) : ChannelReady::closed;
    };
    b.send_binary = [weak](std::span<const uint8_t> data) -> Result<void> {
        auto ch = weak.lock();
        if (!ch) return fail("channel closed");
        return ch->send_binary(data);
    };
    return b;
}

}  // namespace zr
