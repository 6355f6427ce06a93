#include "core/presence.hpp"

// g++ 12 misreads the sized delete of asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/entry_points.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "fleet/network_identity.hpp"
#include "session/capabilities.hpp"
#include "util/runtime.hpp"
#include "video/display_registry.hpp"

namespace zr {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr const char* LOG = "zr_agent";

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Built outside the coroutines: g++ 12 rejects braced JSON initialisers inside them.
json monitors_message(const json& monitors) { return json{{"t", "monitors"}, {"monitors", monitors}}; }

asio::awaitable<void> display_watcher(SignalingWriter writer, json last) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();  // the first check runs at once
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        next += DISPLAY_CHECK_PERIOD;
        json now;
        try {
            now = co_await run_blocking([] { return display_check(); });
        } catch (const std::exception&) {
            continue;
        }
        if (now == last) continue;
        last = now;
        ZR_INFO(LOG, "displays changed — re-reporting to server");
        (void)co_await signaling_send(writer, monitors_message(now));
    }
}

asio::awaitable<void> presence_body(AgentConfig config, std::shared_ptr<PendingApprovals> pending,
                                    SharedFlag approval_required, bool approval_forced) {
    for (;;) {
        auto conn = co_await connect_signaling(config.signaling_url);
        if (!conn) {
            ZR_WARN(LOG, "connect failed: {} — retrying in 3s", conn.error().text());
            co_await sleep_for(RECONNECT_DELAY);
            continue;
        }
        json monitors = display_check();
        (void)co_await signaling_send(conn->writer, agent_registration(config, monitors));

        DispatchContext ctx;
        ctx.writer = conn->writer;
        ctx.sessions = make_session_handler();
        ctx.pending = pending;
        ctx.approval_required = approval_required;
        ctx.approval_forced = approval_forced;
        co_await (message_pump(conn->inbox, std::move(ctx)) ||
                  display_watcher(conn->writer, std::move(monitors)));
        ZR_WARN(LOG, "signaling connection lost — reconnecting in 3s");
        conn->writer = {};
        conn->inbox.reset();
        co_await sleep_for(RECONNECT_DELAY);
    }
}

asio::awaitable<void> wait_handoff(HandoffReceiver handoff) {
    co_await handoff->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

json display_check() {
    rescan_displays();
    return display_list_json(list_displays());
}

json agent_registration(const AgentConfig& config, const json& monitors) {
    return json{{"t", "register"},
                {"role", "agent"},
                {"deviceId", config.device_id},
                {"key", config.key},
                {"name", config.name},
                {"monitors", monitors},
                {"version", env_var("ZR_APP_VERSION").value_or("")},
                {"build", env_var("ZR_APP_BUILD").value_or("")},
                {"protocol", 4},
                {"features", capabilities_record(rtp_video_allowed())},
                {"os", "windows"},
                {"net", network_identity_json()}};
}

asio::awaitable<void> message_pump(std::shared_ptr<ServerInbox> inbox, DispatchContext ctx) {
    while (auto msg = co_await inbox->pop()) co_await dispatch_server_message(std::move(*msg), ctx);
}

asio::awaitable<Result<>> presence_loop(const AgentConfig& config,
                                        std::optional<HandoffReceiver> handoff,
                                        std::shared_ptr<PendingApprovals> pending,
                                        SharedFlag approval_required, bool approval_forced) {
    if (handoff && *handoff) {
        co_await (presence_body(config, pending, approval_required, approval_forced) ||
                  wait_handoff(*handoff));
    } else {
        co_await presence_body(config, pending, approval_required, approval_forced);
    }
    co_return Result<>{};
}

}  // namespace zr
