#pragma once
// A WebRTC data channel. Callbacks run on the owning peer connection's executor, one at a
// time and in order; a callback installed late still sees what happened before: the open
// and close events fire at once, and messages that arrived are delivered in order.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zr::webrtc {

enum class ChannelState { connecting, open, closing, closed };

struct DataChannelOptions {
    bool ordered = true;
    std::optional<uint16_t> max_retransmits;         // partial reliability by count
    std::optional<uint32_t> max_packet_lifetime_ms;  // partial reliability by time
};

struct DataChannelMessage {
    std::vector<uint8_t> data;
    bool is_text = false;
};

// The largest message this side takes in whole, announced in every offer and answer as
// a=max-message-size. Measured with the stack: a bigger message arrives cut into parts of about
// 66,000 bytes, and it refuses to send one above this announcement (closing the channel for it),
// so it bounds what goes out too.
inline constexpr size_t LOCAL_MAX_MESSAGE_SIZE = 64 * 1024;
// The peer's limit while its description is not in, or when it names none (RFC 8841).
inline constexpr size_t DEFAULT_REMOTE_MAX_MESSAGE_SIZE = 64 * 1024;

class DataChannel {
  public:
    struct Impl;
    explicit DataChannel(std::shared_ptr<Impl> impl);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    const std::string& label() const;
    ChannelState ready_state() const;

    // The largest message the peer takes: what its description announced (64 KiB when it names
    // nothing or is not in yet), never more than this side sends in one message.
    size_t max_message_size() const;

    // Fail at once when the channel is not open or the message is larger than
    // max_message_size(): the stack would close the channel for it.
    Result<void> send_text(std::string_view text);
    Result<void> send_binary(std::span<const uint8_t> data);

    // Bytes accepted for sending and not yet handed to the network.
    uint64_t buffered_amount() const;
    void set_buffered_amount_low_threshold(uint64_t bytes);

    void on_open(std::function<void()> f);
    void on_message(std::function<void(DataChannelMessage)> f);
    void on_close(std::function<void()> f);
    void on_error(std::function<void(Error)> f);
    void on_buffered_amount_low(std::function<void()> f);

    void close();

    Impl& impl() { return *impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zr::webrtc
