#pragma once
// The signaling connection to the service: one WebSocket, one shared writer behind a lock, one
// reader task that pings and fills the inbox with parsed service messages.
//
// Use:
//   auto conn = co_await connect_signaling(url);          // reader already running
//   co_await signaling_send(conn->writer, message);       // from any task, any number at once
//   while (auto msg = co_await conn->inbox->pop()) ...;   // nullopt: the connection is gone
//   co_await send_signal(writer, session_id, data);       // {"data","session","t":"signal"}
//   co_await send_bye(writer, session_id);                // {"session","t":"bye"}
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/service_msg.hpp"
#include "util/async_queue.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace zr {

// The sending half of one connection. Copies share it; frames never interleave.
class SignalingWriter {
  public:
    struct Impl {
        virtual ~Impl() = default;
        // Sends one text frame and flushes it, holding the writer's lock throughout.
        virtual boost::asio::awaitable<Result<>> send_text(std::string text) = 0;
    };

    SignalingWriter() = default;
    explicit SignalingWriter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    explicit operator bool() const { return impl_ != nullptr; }
    Impl* impl() const { return impl_.get(); }

  private:
    std::shared_ptr<Impl> impl_;
};

using ServerInbox = AsyncQueue<ServerMsg>;

struct SignalingConnection {
    SignalingWriter writer;
    std::shared_ptr<ServerInbox> inbox;  // closes when the reader ends
};

// First ping 15 s after the connection opened, then every 15 s.
inline constexpr std::chrono::milliseconds SIGNALING_PING_INTERVAL{15000};

struct SignalingOptions {
    std::chrono::milliseconds ping_interval = SIGNALING_PING_INTERVAL;
};

// Opens the WebSocket ("ws://" only to a loopback host, else "wss://" with the system's trust
// store and host-name check) and starts its reader. The reader ends on a Close frame, a read
// error, a failed ping, or when no ping has been answered for two ping intervals.
boost::asio::awaitable<Result<SignalingConnection>> connect_signaling(
    std::string url, SignalingOptions options = {});

// One JSON value as one compact text frame, keys sorted.
boost::asio::awaitable<Result<>> signaling_send(const SignalingWriter& writer, json message);
boost::asio::awaitable<Result<>> send_signal(const SignalingWriter& writer,
                                             const std::string& session, json data);
boost::asio::awaitable<Result<>> send_bye(const SignalingWriter& writer,
                                          const std::string& session);

// The messages that send_signal and send_bye put on the wire.
json signal_message(const std::string& session, json data);
json bye_message(const std::string& session);

// A writer without a socket: every frame goes to `sink` (in-process peers and tests).
SignalingWriter make_callback_writer(std::function<Result<>(const std::string&)> sink);

}  // namespace zr
