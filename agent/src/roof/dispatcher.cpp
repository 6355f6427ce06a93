#include "roof/dispatcher.hpp"

// g++ 12 misreads the sized delete of asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <mutex>

#include "fleet/fleet_dispatcher.hpp"
#include "util/logging.hpp"
#include "util/runtime.hpp"
#include "util/stdout_lines.hpp"

namespace zr {
namespace {

namespace asio = boost::asio;
constexpr const char* LOG = "zr_agent";

bool has_error(const json& data) {
    return data.is_object() && data.contains("error");
}

// Built outside the coroutines: g++ 12 rejects braced JSON initialisers inside them.
json panicked(const std::string& why) {
    return json{{"error", "op panicked: " + why}};
}

json power_args(const ServerMsg::Power& m) {
    return json{{"action", m.action},
                {"idempotencyKey", m.idempotency_key.value_or("")},
                {"_idempotencyNamespace", m.idempotency_namespace.value_or("")}};
}

json update_args(const ServerMsg::Update& m) {
    return json{{"idempotencyKey", m.idempotency_key.value_or("")},
                {"_idempotencyNamespace", m.idempotency_namespace.value_or("")}};
}

}  // namespace

json rpc_result(const std::string& id, json data) {
    bool ok = !has_error(data);
    return json{{"t", "rpc-result"}, {"id", id}, {"ok", ok}, {"data", std::move(data)}};
}

namespace {

// A text quoted and escaped the way the "registered" line has always shown ids: quotes,
// backslashes and control characters escaped, so an id cannot break out of its quotes.
std::string quoted_for_log(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += ch;
        }
    }
    return out + "\"";
}

// Runs on the blocking pool. Failures are caught here rather than around the co_await: g++ 12
// corrupts the coroutine frame when an exception crosses the await inside a try block.
json run_op_caught(const std::string& op, const json& args) {
    try {
        return run_fleet_op(op, args);
    } catch (const std::exception& e) {
        return panicked(e.what());
    } catch (...) {
        return panicked("unknown failure");
    }
}

}  // namespace

asio::awaitable<void> rpc_runner(std::string id, std::string op, json args,
                                 SignalingWriter writer) {
    auto start = std::chrono::steady_clock::now();
    std::function<json()> job = [op, args] { return run_op_caught(op, args); };
    auto* rt = Runtime::current();
    json data =
        co_await run_blocking_on(fleet_op_is_slow(op) ? rt->slow_blocking() : rt->blocking(), job);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    bool ok = !has_error(data);
    ZR_INFO(LOG, "rpc {} done in {}ms ok={}", id, ms, ok);
    json reply = rpc_result(id, std::move(data));
    (void)co_await signaling_send(writer, reply);
}

asio::awaitable<void> dispatch_server_message(ServerMsg msg, DispatchContext& ctx) {
    auto set_approval = [&](bool value) {
        if (ctx.approval_required) ctx.approval_required->store(value || ctx.approval_forced);
    };
    if (auto* m = msg.get<ServerMsg::Registered>()) {
        ZR_INFO(LOG, "registered, online (device {})",
                m->device_id ? "Some(" + quoted_for_log(*m->device_id) + ")" : std::string("None"));
        if (m->require_approval) set_approval(*m->require_approval);
    } else if (auto* p = msg.get<ServerMsg::Prefs>()) {
        if (!p->require_approval) co_return;
        set_approval(*p->require_approval);
        ZR_INFO(LOG, "prefs: connection approval {}", *p->require_approval ? "required" : "off");
    } else if (auto* in = msg.get<ServerMsg::Incoming>()) {
        auto sessions = ctx.sessions ? ctx.sessions : make_session_handler();
        co_await sessions->incoming(std::move(*in), ctx);
    } else if (auto* s = msg.get<ServerMsg::Signal>()) {
        auto sessions = ctx.sessions ? ctx.sessions : make_session_handler();
        co_await sessions->signal(std::move(*s), ctx);
    } else if (auto* g = msg.get<ServerMsg::PeerGone>()) {
        auto sessions = ctx.sessions ? ctx.sessions : make_session_handler();
        co_await sessions->peer_gone(std::move(*g), ctx);
    } else if (auto* pw = msg.get<ServerMsg::Power>()) {
        json args = power_args(*pw);
        std::vector<std::string> live;
        if (ctx.sessions) live = ctx.sessions->live_session_ids();
        auto job = [args, live, action = pw->action] { return fleet_power(args, live, action); };
        auto reply = co_await run_blocking(job);
        if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
            // The word goes with it: otherwise refusals of different words read as one line.
            ZR_WARN(LOG, "power action {} refused: {}", quoted_for_log(pw->action),
                    reply["error"].get<std::string>());
    } else if (auto* u = msg.get<ServerMsg::Update>()) {
        json args = update_args(*u);
        auto job = [args] { return fleet_update(args); };
        auto reply = co_await run_blocking(job);
        if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
            ZR_WARN(LOG, "update request refused: {}", reply["error"].get<std::string>());
    } else if (auto* r = msg.get<ServerMsg::Rpc>()) {
        asio::co_spawn(co_await asio::this_coro::executor,
                       rpc_runner(r->id, r->op,
                                  fleet_request_args(std::move(r->args), r->idempotency_namespace),
                                  ctx.writer),
                       asio::detached);
    } else if (auto* e = msg.get<ServerMsg::Error>()) {
        if (e->message.find("bad device key") != std::string::npos) {
            ZR_ERROR(LOG,
                     "this machine is no longer registered on the account (server said: {}) — it "
                     "needs to be enrolled again",
                     e->message);
            write_stdout_line(ENROLL_REQUIRED_LINE);
        } else {
            ZR_ERROR(LOG, "server error: {}", e->message);
        }
    }
    // The mayday messages and anything unknown are ignored without a word.
    co_return;
}

}  // namespace zr
