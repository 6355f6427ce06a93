#pragma once
// The stand-in service's update files below "/downloads/": each path answers as a test set it,
// written on the raw socket so that a test can lie about the length, cut the body, redirect or
// stall. Every request below "/downloads/" is recorded, answered or not.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zr::testing {

struct DownloadAnswer {
    enum class Length { True, Absent, NotANumber, Given };
    int status = 200;
    std::string body;
    uint64_t pad_to = 0;  // zero bytes after `body` up to this size, streamed, never held
    Length length = Length::True;
    uint64_t given_length = 0;            // the declared length for Length::Given
    std::optional<uint64_t> cut_after;    // the connection is closed after this many body bytes
    std::optional<uint64_t> stall_after;  // after this many body bytes nothing more is sent
    bool stall_before_headers = false;
    std::string location;  // sent as "location" (a redirect when status is 3xx)

    uint64_t size() const { return pad_to > body.size() ? pad_to : body.size(); }
};

class DownloadsSide {
  public:
    void set(const std::string& path, DownloadAnswer answer);
    void clear();
    std::optional<DownloadAnswer> answer_for(const std::string& path);  // records the request
    std::vector<std::string> requests() const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, DownloadAnswer> answers_;
    std::vector<std::string> requests_;
};

// Writes the answer on the stream; the connection is not reused afterwards.
boost::asio::awaitable<void> serve_download(boost::beast::tcp_stream& stream,
                                            const DownloadAnswer& answer);

}  // namespace zr::testing
