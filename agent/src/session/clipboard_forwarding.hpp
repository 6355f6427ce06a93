#pragma once
// The per-session tasks that carry the computer's clipboard changes to a viewer on its
// "control" channel: texts as {"t":"clipboard","text":...}, images as a run of binary pieces.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "session/viewer_messages.hpp"
#include "util/broadcast.hpp"
#include "util/error.hpp"
#include "webrtc/data_channel.hpp"

namespace zr {

// One whole PNG file, shared by every session that sends it.
using ClipboardPng = std::shared_ptr<const std::vector<uint8_t>>;

inline constexpr size_t CLIPBOARD_BLOB_PIECE = 16000;

struct BinaryChannel {
    std::function<ChannelReady()> ready_state;
    std::function<Result<void>(std::span<const uint8_t>)> send_binary;
};

std::string clipboard_text_message(const std::string& text);
// Pieces of a PNG: its length ÷ 16,000 rounded up, at least one.
size_t clipboard_blob_piece_count(size_t png_size);
// Piece `i`: a flag byte (1 on the last piece) and that piece's bytes of the PNG.
std::vector<uint8_t> clipboard_blob_piece(std::span<const uint8_t> png, size_t i);

// Each ends when a send fails on a closing or closed channel. A value whose send fails on a
// channel that is not open yet is dropped and the task goes on.
boost::asio::awaitable<void> clipboard_forwarder(BroadcastReceiver<std::string> rx,
                                                 TextChannel channel, std::string short_id);
boost::asio::awaitable<void> blob_forwarder(BroadcastReceiver<ClipboardPng> rx,
                                            BinaryChannel channel, std::string short_id);

BinaryChannel binary_channel(std::weak_ptr<webrtc::DataChannel> ch);

}  // namespace zr
