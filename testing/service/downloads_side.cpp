#include "service/downloads_side.hpp"

#include <algorithm>
#include <boost/asio.hpp>

namespace zr::testing {
namespace asio = boost::asio;
namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Holds the connection open without a word until the client gives up or the service stops.
asio::awaitable<void> stall(boost::beast::tcp_stream& stream) {
    char sink[256];
    for (;;) {
        auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(sink), use_tuple);
        if (ec) co_return;
    }
}

}  // namespace

void DownloadsSide::set(const std::string& path, DownloadAnswer answer) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(answer);
}

void DownloadsSide::clear() {
    std::lock_guard lk(mu_);
    answers_.clear();
    requests_.clear();
}

std::optional<DownloadAnswer> DownloadsSide::answer_for(const std::string& path) {
    std::lock_guard lk(mu_);
    requests_.push_back(path);
    auto it = answers_.find(path);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> DownloadsSide::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

asio::awaitable<void> serve_download(boost::beast::tcp_stream& stream, const DownloadAnswer& a) {
    if (a.stall_before_headers) co_return co_await stall(stream);
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\n";
    head += "content-type: application/octet-stream\r\nconnection: close\r\n";
    switch (a.length) {
        case DownloadAnswer::Length::True:
            head += "content-length: " + std::to_string(a.size()) + "\r\n";
            break;
        case DownloadAnswer::Length::Given:
            head += "content-length: " + std::to_string(a.given_length) + "\r\n";
            break;
        case DownloadAnswer::Length::NotANumber:
            head += "content-length: lots\r\n";
            break;
        case DownloadAnswer::Length::Absent:
            break;
    }
    if (!a.location.empty()) head += "location: " + a.location + "\r\n";
    head += "\r\n";
    auto [hec, hn] = co_await asio::async_write(stream.socket(), asio::buffer(head), use_tuple);
    if (hec) co_return;
    uint64_t total = a.size();
    uint64_t end = std::min({total, a.cut_after.value_or(total), a.stall_after.value_or(total)});
    std::string chunk;
    for (uint64_t sent = 0; sent < end;) {
        uint64_t n = std::min<uint64_t>(65536, end - sent);
        chunk.assign(n, '\0');
        if (sent < a.body.size())
            a.body.copy(chunk.data(), std::min<uint64_t>(n, a.body.size() - sent), sent);
        auto [ec, w] = co_await asio::async_write(stream.socket(), asio::buffer(chunk), use_tuple);
        if (ec) co_return;
        sent += n;
    }
    if (a.stall_after && *a.stall_after < total && !(a.cut_after && *a.cut_after <= *a.stall_after))
        co_await stall(stream);
}

}  // namespace zr::testing
