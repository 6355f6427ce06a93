#include "core/signaling.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <optional>

#include "core/url.hpp"
#include "util/async_lock.hpp"
#include "util/logging.hpp"
#include "util/memory.hpp"

namespace zr {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* LOG = "zr_agent::signaling";
// Bytes of service messages read but not yet dispatched; beyond this the socket waits.
constexpr size_t INBOX_BYTES = 4 * 1024 * 1024;
// Largest service message read: the largest real one is a fleet "write" of 12 MiB, about
// 17 MiB once encoded in its envelope; a longer one ends the connection (and a reconnect).
constexpr size_t MAX_SERVICE_MESSAGE_BYTES = 32 * 1024 * 1024;
// A message this large leaves memory the allocator should hand back once it is handled.
constexpr size_t LARGE_SERVICE_MESSAGE_BYTES = 1024 * 1024;

template <typename Stream>
struct WsConnection : SignalingWriter::Impl, std::enable_shared_from_this<WsConnection<Stream>> {
    template <typename... Args>
    explicit WsConnection(Strand s, Args&&... args)
        : strand(s), ws(s, std::forward<Args>(args)...), lock(s), ticker(s) {}

    Strand strand;
    websocket::stream<Stream> ws;
    AsyncLock lock;
    asio::steady_timer ticker;
    // Touched on the strand only.
    std::optional<std::chrono::steady_clock::time_point> unanswered_since;
    bool ended = false;

    asio::awaitable<Result<>> send_text(std::string text) override {
        // A member coroutine rather than a capturing lambda: g++ 12 destroys lambda captures of
        // coroutines twice.
        co_return co_await asio::co_spawn(
            strand, write_locked(this->shared_from_this(), std::move(text)), asio::use_awaitable);
    }

    static asio::awaitable<Result<>> write_locked(std::shared_ptr<WsConnection> self,
                                                  std::string text) {
        auto guard = co_await self->lock.lock();
        self->ws.text(true);
        auto [ec, n] = co_await self->ws.async_write(asio::buffer(text), use_tuple);
        if (ec) co_return fail(ec.message());
        co_return Result<>{};
    }

    void drop_socket() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    asio::awaitable<void> signaling_reader(std::weak_ptr<ServerInbox> inbox) {
        auto self = this->shared_from_this();
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) unanswered_since.reset();
        });
        ws.read_message_max(MAX_SERVICE_MESSAGE_BYTES);
        for (;;) {
            beast::flat_buffer buf;
            auto [ec, n] = co_await ws.async_read(buf, use_tuple);
            if (buf.capacity() >= LARGE_SERVICE_MESSAGE_BYTES) return_freed_memory_soon();
            if (ec == websocket::error::message_too_big) {
                ZR_WARN(LOG, "refusing a service message over {} MiB \u2014 reconnecting",
                        MAX_SERVICE_MESSAGE_BYTES / (1024 * 1024));
                break;
            }
            if (ec) {
                ZR_DEBUG(LOG, "service connection read ended: {}", ec.message());
                break;
            }
            if (!ws.got_text()) continue;
            auto data = buf.cdata();
            auto msg = parse_service_frame(
                std::string_view(static_cast<const char*>(data.data()), data.size()));
            if (!msg) {
                ZR_WARN(LOG, "ignoring a service message of {} bytes: {}", data.size(),
                        msg.error().text());
                continue;
            }
            if (auto q = inbox.lock()) {
                q->push(std::move(*msg), data.size());
                // Read no further while the dispatcher is this far behind.
                co_await q->wait_room(INBOX_BYTES);
            }
        }
        // A connection that ended may have left a large message or buffers behind.
        return_freed_memory_soon();
        ended = true;
        ticker.cancel();
        ws.control_callback();
        drop_socket();
        if (auto q = inbox.lock()) q->close();
    }

    asio::awaitable<void> ping_loop(std::chrono::milliseconds interval) {
        auto self = this->shared_from_this();
        for (;;) {
            ticker.expires_after(interval);
            auto [ec] = co_await ticker.async_wait(use_tuple);
            if (ec || ended) co_return;
            auto now = std::chrono::steady_clock::now();
            // A peer that answered no ping for two intervals is gone even if TCP says otherwise.
            if (unanswered_since && now - *unanswered_since >= 2 * interval) {
                drop_socket();
                co_return;
            }
            boost::system::error_code pec;
            {
                auto guard = co_await lock.lock();
                std::tie(pec) = co_await ws.async_ping({}, use_tuple);
            }
            if (pec) {
                drop_socket();
                co_return;
            }
            if (!unanswered_since) unanswered_since = now;
        }
    }
};

struct CallbackWriter : SignalingWriter::Impl {
    std::mutex mu;
    std::function<Result<>(const std::string&)> sink;
    asio::awaitable<Result<>> send_text(std::string text) override {
        std::lock_guard lk(mu);
        co_return sink(text);
    }
};

template <typename Ws>
void strip_user_agent(Ws& ws) {
    // Only the standard upgrade headers go out.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
}

template <typename Stream>
asio::awaitable<Result<SignalingConnection>> finish(std::shared_ptr<WsConnection<Stream>> conn,
                                                    const Url& url, SignalingOptions options) {
    strip_user_agent(conn->ws);
    auto [hec] = co_await conn->ws.async_handshake(url.authority, url.target, use_tuple);
    if (hec) co_return fail(hec.message());
    SignalingConnection out;
    out.inbox = std::make_shared<ServerInbox>();
    out.writer = SignalingWriter(conn);
    asio::co_spawn(conn->strand, conn->signaling_reader(out.inbox), asio::detached);
    asio::co_spawn(conn->strand, conn->ping_loop(options.ping_interval), asio::detached);
    co_return out;
}

}  // namespace

asio::awaitable<Result<SignalingConnection>> connect_signaling(std::string url_text,
                                                               SignalingOptions options) {
    auto url = parse_url(url_text);
    if (!url) co_return fail(url.error());
    if (url->scheme != "ws" && url->scheme != "wss")
        co_return fail("unsupported URL scheme '" + url->scheme +
                       "' for the signaling connection (ws or wss expected)");
    if (url->scheme == "ws" && !is_loopback_host(url->host))
        co_return fail("refusing ws:// to " + url->host +
                       ": the device key would cross the network unencrypted; use wss://");

    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    tcp::resolver resolver(strand);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(url->host, std::to_string(url->port), use_tuple);
    if (rec) co_return fail(rec.message());

    if (url->scheme == "ws") {
        auto conn = std::make_shared<WsConnection<beast::tcp_stream>>(strand);
        auto [cec, ep] =
            co_await beast::get_lowest_layer(conn->ws).async_connect(endpoints, use_tuple);
        if (cec) co_return fail(cec.message());
        co_return co_await finish(conn, *url, options);
    }

    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code tec;
    tls->set_default_verify_paths(tec);
    if (tec) co_return fail(tec.message());
    tls->set_verify_mode(ssl::verify_peer);
    // The context must outlive the stream; the connection keeps it through the deleter.
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    auto raw = new WsConnection<TlsStream>(strand, *tls);
    std::shared_ptr<WsConnection<TlsStream>> conn(raw,
                                                  [tls](WsConnection<TlsStream>* p) { delete p; });
    auto& tls_stream = conn->ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), url->host.c_str()))
        co_return fail("cannot set the TLS server name " + url->host);
    tls_stream.set_verify_callback(ssl::host_name_verification(url->host));
    auto [cec, ep] = co_await beast::get_lowest_layer(conn->ws).async_connect(endpoints, use_tuple);
    if (cec) co_return fail(cec.message());
    auto [sec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (sec) co_return fail(sec.message());
    co_return co_await finish(conn, *url, options);
}

asio::awaitable<Result<>> signaling_send(const SignalingWriter& writer, json message) {
    if (!writer) co_return fail("no signaling connection");
    co_return co_await writer.impl()->send_text(to_compact(message));
}

json signal_message(const std::string& session, json data) {
    return json{{"t", "signal"}, {"session", session}, {"data", std::move(data)}};
}

json bye_message(const std::string& session) {
    return json{{"t", "bye"}, {"session", session}};
}

asio::awaitable<Result<>> send_signal(const SignalingWriter& writer, const std::string& session,
                                      json data) {
    // Named: g++ 12 destroys a temporary argument inside a co_await expression twice.
    json message = signal_message(session, std::move(data));
    co_return co_await signaling_send(writer, std::move(message));
}

asio::awaitable<Result<>> send_bye(const SignalingWriter& writer, const std::string& session) {
    json message = bye_message(session);
    co_return co_await signaling_send(writer, std::move(message));
}

SignalingWriter make_callback_writer(std::function<Result<>(const std::string&)> sink) {
    auto impl = std::make_shared<CallbackWriter>();
    impl->sink = std::move(sink);
    return SignalingWriter(impl);
}

}  // namespace zr
