// One HTTP client for the self-update: GET only, no redirects followed, certificate checks on,
// 30 s to connect, a transfer that gets no byte for the stall limit is ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vemto {

struct HttpGetHooks {
    // Once the answer's headers are in, with the declared "content-length" when it is a plain
    // unsigned decimal number. False stops the transfer before any body is read.
    std::function<bool(std::optional<std::uint64_t> declared)> on_headers;
    // Each chunk of the body (at most 64 KiB). False stops the transfer.
    std::function<bool(std::string_view chunk)> on_chunk;
};

struct HttpGetResult {
    enum class Outcome { Done, RequestFailed, ReadFailed, Stopped };
    Outcome outcome = Outcome::Done;
    std::string error;  // the client's text for RequestFailed and ReadFailed
};

class HttpClient {
  public:
    explicit HttpClient(std::chrono::milliseconds stall_limit);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A status of 400 or more is a failed request; a redirect is the answer itself.
    HttpGetResult get(const std::string& url, const HttpGetHooks& hooks);

  private:
    void* handle_;
    std::chrono::milliseconds stall_limit_;
};

// "content-length" as the update reads it: digits only, fitting 64 bits.
std::optional<std::uint64_t> plain_decimal(std::string_view text);

}  // namespace vemto
