#include "session/session_handler.hpp"

#include <mutex>

#include "util/logging.hpp"

namespace zr {
namespace {

namespace asio = boost::asio;
constexpr const char* LOG = "zr_agent";

std::mutex g_factory_mu;
SessionHandlerFactory g_factory;

}  // namespace

asio::awaitable<void> SessionHandler::incoming(ServerMsg::Incoming msg, DispatchContext& ctx) {
    ZR_INFO(LOG, "incoming session {} (mode {})", msg.session, msg.mode);
    ZR_WARN(LOG, "session {}: viewer sessions are not available in this build — refusing",
            msg.session);
    (void)co_await send_bye(ctx.writer, msg.session);
}

asio::awaitable<void> SessionHandler::signal(ServerMsg::Signal, DispatchContext&) {
    co_return;
}

asio::awaitable<void> SessionHandler::peer_gone(ServerMsg::PeerGone msg, DispatchContext&) {
    ZR_INFO(LOG, "peer gone: {}", msg.session);
    co_return;
}

void set_session_handler_factory(SessionHandlerFactory factory) {
    std::lock_guard lk(g_factory_mu);
    g_factory = std::move(factory);
}

std::shared_ptr<SessionHandler> make_session_handler() {
    std::lock_guard lk(g_factory_mu);
    if (g_factory) return g_factory();
    return std::make_shared<SessionHandler>();
}

}  // namespace zr
