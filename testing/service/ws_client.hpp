#pragma once
// A small blocking WebSocket client (plain ws:// only) for tests: a viewer at the stand-in
// service's /viewer, or any other peer. It reads on a thread of its own; received text frames
// queue up until recv() takes them.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace zr::testing {

class WsClient {
  public:
    static Result<std::unique_ptr<WsClient>> connect(const std::string& url);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    bool send(const json& msg);
    bool send_text(std::string text);
    // Next text frame as JSON (a JSON string when it was not JSON); nullopt on time-out, or when
    // the connection has closed and nothing is left.
    std::optional<json> recv(std::chrono::milliseconds timeout);
    // Skips frames until one whose "t" equals `type`.
    std::optional<json> recv_type(const std::string& type, std::chrono::milliseconds timeout);
    // True once the server closed the connection (or it broke).
    bool closed() const;
    // Waits until the connection has closed.
    bool wait_closed(std::chrono::milliseconds timeout);
    // Sends a Close frame and waits for the close to finish.
    void close();

    struct Impl;

  private:
    explicit WsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zr::testing
