#include "roof/presence.hpp"

// g++ 12 misreads the sized delete of asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "fleet/network_identity.hpp"
#include "session/capabilities.hpp"
#include "util/env.hpp"
#include "util/logging.hpp"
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
json monitors_message(const json& monitors) {
    return json{{"t", "monitors"}, {"monitors", monitors}};
}

// Runs on the blocking pool; a failed check is null. Caught here, not around the co_await:
// g++ 12 corrupts the frame when an exception crosses an await inside a try block, and the
// watcher's own cancellation must leave it.
json display_check_caught() {
    try {
        return display_check();
    } catch (const std::exception&) {
        return json();
    }
}

using StopSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// How long a registration waits for the display list: X answers in milliseconds, and a server
// that does not must not keep the agent off line (files and fleet need no screen). Registered
// without the list, the agent reports it as soon as the displays answer.
constexpr std::chrono::milliseconds REGISTRATION_DISPLAY_WAIT{1000};

struct DisplayAnswer {
    std::mutex mu;
    json monitors;  // null until the check ends
    StopSignal done;
    explicit DisplayAnswer(asio::any_io_executor ex) : done(ex, 1) {}
};

// The display list for a registration: the check runs on the blocking pool and is waited for
// at most REGISTRATION_DISPLAY_WAIT (it goes on by itself when it takes longer); an empty list
// when it has not answered.
asio::awaitable<json> registration_monitors() {
    auto answer = std::make_shared<DisplayAnswer>(co_await asio::this_coro::executor);
    Runtime::current()->blocking().post([answer] {
        json m = display_check_caught();
        {
            std::lock_guard lk(answer->mu);
            answer->monitors = m.is_null() ? json::array() : std::move(m);
        }
        answer->done.try_send(boost::system::error_code{});
    });
    asio::steady_timer limit(co_await asio::this_coro::executor, REGISTRATION_DISPLAY_WAIT);
    (void)co_await (answer->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                    limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    std::lock_guard lk(answer->mu);
    if (answer->monitors.is_null()) {
        ZR_WARN(LOG, "registering without the display list: the displays did not answer in time");
        co_return json::array();
    }
    co_return answer->monitors;
}

// Detached beside the message pump and stopped through `stop` rather than raced against it with
// ||: cancelling an await on the blocking pool mid-check ends the process with g++ 12 and Boost
// 1.81.
asio::awaitable<void> display_watcher(SignalingWriter writer, json last,
                                      std::shared_ptr<StopSignal> stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();  // the first check runs at once
    for (;;) {
        timer.expires_at(next);
        auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                              stop->async_receive(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 1) co_return;
        next += DISPLAY_CHECK_PERIOD;
        json now = co_await run_blocking(&display_check_caught);
        if (now.is_null() || now == last) continue;
        last = now;
        ZR_INFO(LOG, "displays changed — re-reporting to server");
        json message = monitors_message(now);
        (void)co_await signaling_send(writer, message);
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
        json monitors = co_await registration_monitors();
        json registration = agent_registration(config, monitors);
        (void)co_await signaling_send(conn->writer, registration);

        DispatchContext ctx;
        ctx.writer = conn->writer;
        ctx.sessions = make_session_handler();
        ctx.pending = pending;
        ctx.approval_required = approval_required;
        ctx.approval_forced = approval_forced;
        auto stop = std::make_shared<StopSignal>(co_await asio::this_coro::executor, 1);
        asio::co_spawn(co_await asio::this_coro::executor,
                       display_watcher(conn->writer, std::move(monitors), stop), asio::detached);
        co_await message_pump(conn->inbox, std::move(ctx));
        stop->try_send(boost::system::error_code{});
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
                {"version", app_version()},
                {"build", app_build()},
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
