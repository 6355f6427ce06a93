#include "service/ws_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace zr::testing {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct WsClient::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    websocket::stream<beast::tcp_stream> ws{io};
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<json> inbox;
    bool is_closed = false;
    std::deque<std::string> outq;  // io thread only
    bool writing = false;

    asio::awaitable<void> read_loop() {
        for (;;) {
            beast::flat_buffer b;
            auto [ec, n] = co_await ws.async_read(b, use_tuple);
            if (ec) break;
            if (!ws.got_text()) continue;
            auto text = beast::buffers_to_string(b.data());
            auto parsed = parse_json(text);
            std::lock_guard lk(mu);
            inbox.push_back(parsed ? *parsed : json(text));
            cv.notify_all();
        }
        std::lock_guard lk(mu);
        is_closed = true;
        cv.notify_all();
    }

    asio::awaitable<void> close_ws() {
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
    }

    asio::awaitable<void> write_loop() {
        while (!outq.empty()) {
            auto text = std::move(outq.front());
            outq.pop_front();
            auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
            if (ec) break;
        }
        writing = false;
    }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<WsClient>> WsClient::connect(const std::string& url) {
    const std::string scheme = "ws://";
    if (url.rfind(scheme, 0) != 0) return fail("only ws:// URLs: " + url);
    auto rest = url.substr(scheme.size());
    auto slash = rest.find('/');
    auto hostport = rest.substr(0, slash);
    std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    auto colon = hostport.rfind(':');
    std::string host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
    std::string port = colon == std::string::npos ? "80" : hostport.substr(colon + 1);

    auto impl = std::make_unique<Impl>();
    try {
        tcp::resolver resolver(impl->io);
        auto results = resolver.resolve(host, port);
        beast::get_lowest_layer(impl->ws).connect(results);
        impl->ws.text(true);
        impl->ws.handshake(hostport, target);
    } catch (const boost::system::system_error& e) {
        return fail("cannot connect to " + url + ": " + e.code().message());
    }
    asio::co_spawn(impl->io, impl->read_loop(), asio::detached);
    impl->thread = std::thread([io = &impl->io] { io->run(); });
    return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsClient::~WsClient() {
    asio::post(impl_->io, [this] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(impl_->ws).socket().close(ignored);
    });
    impl_->work.reset();
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool WsClient::send(const json& msg) {
    return send_text(to_compact(msg));
}

bool WsClient::send_text(std::string text) {
    if (closed()) return false;
    asio::post(impl_->io, [this, text = std::move(text)]() mutable {
        impl_->outq.push_back(std::move(text));
        if (!impl_->writing) {
            impl_->writing = true;
            asio::co_spawn(impl_->io, impl_->write_loop(), asio::detached);
        }
    });
    return true;
}

std::optional<json> WsClient::recv(std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, timeout, [&] { return !impl_->inbox.empty() || impl_->is_closed; });
    if (impl_->inbox.empty()) return std::nullopt;
    auto v = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return v;
}

std::optional<json> WsClient::recv_type(const std::string& type,
                                        std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = recv(left);
        if (!m) return std::nullopt;
        if (m->is_object() && m->contains("t") && (*m)["t"] == type) return m;
    }
}

bool WsClient::closed() const {
    std::lock_guard lk(impl_->mu);
    return impl_->is_closed;
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->is_closed; });
}

void WsClient::close() {
    if (closed()) return;
    std::promise<void> done;
    asio::co_spawn(impl_->io, impl_->close_ws(), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait_for(std::chrono::seconds(5));
    wait_closed(std::chrono::seconds(5));
}

}  // namespace zr::testing
