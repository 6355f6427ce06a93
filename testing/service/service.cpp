#include "service/service.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace zr::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string random_hex(size_t bytes) {
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lk(mu);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        auto b = static_cast<unsigned>(gen() & 0xff);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string query_of(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

std::string_view path_of(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? target : target.substr(0, q);
}

std::string content_type_for(const std::filesystem::path& p) {
    static const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                             {".js", "text/javascript"},
                                                             {".mjs", "text/javascript"},
                                                             {".css", "text/css"},
                                                             {".json", "application/json"},
                                                             {".png", "image/png"},
                                                             {".svg", "image/svg+xml"},
                                                             {".wasm", "application/wasm"},
                                                             {".txt", "text/plain; charset=utf-8"}};
    auto it = types.find(p.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

struct OutFrame {
    enum Kind { text, binary, close } kind;
    std::string payload;
};

// One WebSocket peer: an agent at /ws or a viewer at /viewer.
struct Conn {
    explicit Conn(beast::tcp_stream&& s) : ws(std::move(s)), park(ws.get_executor()) {}
    Ws ws;
    uint64_t id = 0;
    bool agent = false;
    std::string device_id;  // agents: set by a good register
    std::string session;    // viewers: their relay session
    std::string host;       // the Host header of the upgrade
    bool open = true;
    bool frozen = false;
    bool writing = false;
    std::deque<OutFrame> outq;
    asio::steady_timer park;  // holds a frozen connection until it is dropped
};

struct Session {
    std::string id;
    std::string device_id;
    uint64_t agent_conn = 0;
    std::shared_ptr<Conn> viewer;
};

}  // namespace

// One "rpc" the fleet side sent; it ends with the agent's "rpc-result", the connection's end or
// its time limit, whichever comes first.
struct RpcCall {
    explicit RpcCall(asio::io_context& io) : timer(io) {}
    std::string id;
    uint64_t connection = 0;
    asio::steady_timer timer;
    std::optional<json> data;
    bool gone = false;
};

struct TestService::Impl : FleetLink {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    tcp::acceptor acceptor{io};
    std::string host;
    uint16_t port = 0;
    bool running = false;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<std::string, std::string> accounts;     // email -> password
    std::map<std::string, std::string> device_keys;  // device id -> key
    std::vector<std::pair<std::string, std::string>> device_order;
    std::map<std::string, bool> require_approval;
    std::vector<json> logins;
    std::optional<std::pair<int, std::string>> login_override;
    std::vector<AgentMessage> messages;
    std::vector<AgentConnectionInfo> conn_infos;
    std::vector<std::string> session_order;
    std::map<std::string, std::pair<std::string, std::string>> pages;  // path -> type, body
    std::vector<std::pair<std::string, std::string>> dirs;             // prefix -> folder
    bool refuse = false;
    bool silent = false;
    MaydaySide mayday;
    DownloadsSide downloads;
    PortalSide portal;
    FleetSide fleet;
    std::map<std::string, json> nets;  // device id -> "net" of its last registration

    // Touched on the io thread only.
    std::map<uint64_t, std::shared_ptr<Conn>> conns;
    std::map<std::string, Session> sessions;
    std::set<std::shared_ptr<beast::tcp_stream>> http_streams;
    std::map<std::string, std::shared_ptr<RpcCall>> rpcs;  // by id
    uint64_t next_conn = 1;

    template <typename F>
    auto on_io(F f) -> decltype(f()) {
        using R = decltype(f());
        if (io.get_executor().running_in_this_thread()) return f();
        std::promise<R> p;
        auto fut = p.get_future();
        asio::post(io, [&] {
            if constexpr (std::is_void_v<R>) {
                f();
                p.set_value();
            } else {
                p.set_value(f());
            }
        });
        return fut.get();
    }

    Result<> listen() {
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(host, ec);
        if (ec) return fail("bad listen address " + host + ": " + ec.message());
        tcp::endpoint ep(addr, port);
        acceptor.open(ep.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            acceptor.close();
            return fail("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                        ec.message());
        }
        port = acceptor.local_endpoint().port();
        running = true;
        asio::co_spawn(io, accept_loop(), asio::detached);
        return {};
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
            if (ec) {
                if (!acceptor.is_open()) co_return;
                continue;
            }
            asio::co_spawn(io, serve_http(std::move(sock)), asio::detached);
        }
    }

    // ---------------------------------------------------------------- HTTP

    asio::awaitable<void> serve_http(tcp::socket sock) {
        auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
        http_streams.insert(stream);
        beast::flat_buffer buf;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(8 * 1024 * 1024);
            auto [ec, n] = co_await http::async_read(*stream, buf, parser, use_tuple);
            if (ec) break;
            auto req = parser.release();
            auto path = std::string(path_of(req.target()));
            if (path.starts_with("/downloads/") && !websocket::is_upgrade(req)) {
                if (auto answer = downloads.answer_for(path)) {
                    co_await serve_download(*stream, *answer);
                    break;
                }
            }
            if (!websocket::is_upgrade(req) && path.starts_with("/api/support/")) {
                auto res = support_answer(req, path);
                res.keep_alive(req.keep_alive());
                res.prepare_payload();
                auto [wec, wn] = co_await http::async_write(*stream, res, use_tuple);
                if (wec || !req.keep_alive()) break;
                continue;
            }
            if (!websocket::is_upgrade(req) && path == "/api/test/net" &&
                req.method() == http::verb::post) {
                auto res = set_net(req);
                res.keep_alive(req.keep_alive());
                res.prepare_payload();
                auto [wec, wn] = co_await http::async_write(*stream, res, use_tuple);
                if (wec || !req.keep_alive()) break;
                continue;
            }
            if (!websocket::is_upgrade(req) && PortalSide::handles(std::string(req.method_string()),
                                                                   path, query_of(req.target()))) {
                auto res = co_await portal_answer(req, path);
                res.keep_alive(req.keep_alive());
                res.prepare_payload();
                auto [wec, wn] = co_await http::async_write(*stream, res, use_tuple);
                if (wec || !req.keep_alive()) break;
                continue;
            }
            if (websocket::is_upgrade(req) && (path == "/ws" || path == "/viewer")) {
                bool agent = path == "/ws";
                bool refused;
                {
                    std::lock_guard lk(mu);
                    refused = agent && refuse;
                }
                if (refused) {
                    http::response<http::string_body> res{http::status::service_unavailable,
                                                          req.version()};
                    res.set(http::field::content_type, "text/plain");
                    res.body() = "refusing connections";
                    res.keep_alive(false);
                    res.prepare_payload();
                    co_await http::async_write(*stream, res, use_tuple);
                    break;
                }
                http_streams.erase(stream);
                co_await serve_ws(std::move(*stream), std::move(req), agent);
                co_return;
            }
            auto res = handle_request(req);
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(*stream, res, use_tuple);
            if (wec || !req.keep_alive()) break;
        }
        boost::system::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
        http_streams.erase(stream);
    }

    http::response<http::string_body> reply(const http::request<http::string_body>& req,
                                            http::status status, std::string type,
                                            std::string body) {
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::content_type, type);
        res.body() = std::move(body);
        return res;
    }

    http::response<http::string_body> handle_request(const http::request<http::string_body>& req) {
        auto path = std::string(path_of(req.target()));
        if (path == "/api/app/login") {
            if (req.method() != http::verb::post)
                return reply(req, http::status::method_not_allowed, "application/json",
                             R"({"error":"method not allowed"})");
            return login(req);
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return reply(req, http::status::not_found, "text/plain", "not found");
        std::lock_guard lk(mu);
        if (auto it = pages.find(path); it != pages.end())
            return reply(req, http::status::ok, it->second.first, it->second.second);
        for (const auto& [prefix, dir] : dirs) {
            if (path.rfind(prefix, 0) != 0) continue;
            std::filesystem::path rel = path.substr(prefix.size());
            bool safe = true;
            for (const auto& part : rel)
                if (part == "..") safe = false;
            if (!safe) break;
            auto full = std::filesystem::path(dir) / rel.relative_path();
            if (std::filesystem::is_directory(full)) full /= "index.html";
            std::ifstream in(full, std::ios::binary);
            if (!in) continue;
            std::ostringstream ss;
            ss << in.rdbuf();
            return reply(req, http::status::ok, content_type_for(full), ss.str());
        }
        return reply(req, http::status::not_found, "text/plain", "not found");
    }

    // The helper's side of Quick Support; a helper needs no account of this PC's owner (io thread).
    //   POST /api/support/join {"code"} or {"scanToken"}, optional "email"
    //        -> 200 {"requestId","deviceId"}: the invitation's host is asked for approval
    //   GET  /api/support/status?requestId=ID
    //        -> {"state": "waiting"|"allowed"|"declined"|"expired", "scopes", "deviceId"}
    // Refusals carry the service's words under "error".
    http::response<http::string_body> support_answer(const http::request<http::string_body>& req,
                                                     const std::string& path) {
        auto answer = [&](http::status st, const json& body) {
            return reply(req, st, "application/json", to_compact(body));
        };
        auto refuse = [&](http::status st, const char* words) {
            return answer(st, json{{"error", words}});
        };
        if (path == "/api/support/join" && req.method() == http::verb::post) {
            auto body = parse_json(req.body());
            auto text = [&](const char* key) {
                return body && body->is_object() && body->contains(key) && (*body)[key].is_string()
                           ? (*body)[key].get<std::string>()
                           : std::string();
            };
            std::string code = text("code"), scan = text("scanToken"), email = text("email");
            if (email.empty()) email = "helper@vemto.example";
            if (code.empty() && scan.empty())
                return refuse(http::status::bad_request, "Enter the six-digit code.");
            std::optional<MaydayInviteInfo> inv;
            {
                std::lock_guard lk(mu);
                inv = mayday.find_invite(code, scan);
            }
            if (!inv)
                return refuse(http::status::not_found,
                              scan.empty() ? "That code isn't right. Check the six digits with "
                                             "the person you're helping."
                                           : "This link is no longer valid. Ask the person "
                                             "you're helping for a new one.");
            if (mayday_now_ms() >= inv->expires_at)
                return refuse(http::status::gone,
                              "That invitation has expired. Ask the person you're helping for a "
                              "new one.");
            std::shared_ptr<Conn> host;
            for (auto& [id, c] : conns)
                if (c->agent && c->open && !c->frozen && c->device_id == inv->device_id) host = c;
            if (!host)
                return refuse(http::status::conflict,
                              "The person you're helping isn't connected right now. Try again "
                              "in a moment.");
            std::optional<std::pair<std::string, json>> ask;
            {
                std::lock_guard lk(mu);
                ask = mayday.approval_request(inv->scopes, email, 120'000, inv->device_id);
            }
            if (!ask) return refuse(http::status::not_found, "That invitation is gone.");
            send_json(host, ask->second);
            return answer(http::status::ok, json{{"requestId", ask->second["requestId"]},
                                                 {"deviceId", inv->device_id}});
        }
        if (path == "/api/support/status" && req.method() == http::verb::get) {
            std::string id;
            std::string query = query_of(req.target());
            if (auto at = query.find("requestId="); at != std::string::npos)
                id = query.substr(at + 10, query.find('&', at) - (at + 10));
            std::optional<MaydayApprovalInfo> a;
            {
                std::lock_guard lk(mu);
                a = mayday.approval(id);
            }
            if (!a) return refuse(http::status::not_found, "There is no such help request.");
            json out = {{"state", "waiting"}};
            if (a->decision) {
                bool view = a->decision->value("view", false);
                bool control = a->decision->value("control", false);
                out["state"] = view ? "allowed" : "declined";
                out["scopes"] = control ? json::array({"view", "control"}) : json::array({"view"});
            } else if (mayday_now_ms() >= a->expires_at) {
                out["state"] = "expired";
            }
            return answer(http::status::ok, out);
        }
        return refuse(http::status::not_found, "not found");
    }

    asio::awaitable<http::response<http::string_body>> portal_answer(
        const http::request<http::string_body>& req, const std::string& path) {
        PortalRequest pr{
            std::string(req.method_string()), path, query_of(req.target()), {}, req.body()};
        for (const auto& field : req) {
            std::string name(field.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            pr.headers[name] = std::string(field.value());
        }
        std::set<std::string> online;
        {
            std::lock_guard lk(mu);
            for (const auto& c : conn_infos)
                if (c.open && !c.device_id.empty()) online.insert(c.device_id);
        }
        auto password_ok = [this](const std::string& email, const std::string& password) {
            std::lock_guard lk(mu);
            auto it = accounts.find(email);
            return it != accounts.end() && it->second == password;
        };
        auto a = portal.answer(pr, password_ok, online);
        // A machine removed from the account loses its key: its next registration is refused ...
        if (pr.path == "/api/remove" && a.status == 200) {
            auto body = parse_json(pr.body);
            if (body && body->is_object() && body->contains("deviceId") &&
                (*body)["deviceId"].is_string()) {
                auto device = (*body)["deviceId"].get<std::string>();
                {
                    std::lock_guard lk(mu);
                    device_keys.erase(device);
                }
                // ... and its live connection ends, as the service would end it (io thread here).
                auto all = conns;
                for (auto& [id, c] : all)
                    if (c->agent && c->device_id == device) kill(c);
            }
        }
        if (a.relay_account)
            a = co_await fleet.answer(pr, *a.relay_account, fleet_machines(*a.relay_account),
                                      *this);
        if (a.delay.count() > 0) {
            asio::steady_timer wait(io, a.delay);
            co_await wait.async_wait(use_tuple);
        }
        co_return reply(req, static_cast<http::status>(a.status), a.content_type, a.body);
    }

    // ---------------------------------------------------------------- fleet

    // POST /api/test/net {"deviceId","net"}: stands for what a device's registration said of
    // its network ({"lan","mac"}), for tests whose agents have no network to report.
    http::response<http::string_body> set_net(const http::request<http::string_body>& req) {
        auto body = parse_json(req.body());
        if (!body || !body->is_object() || !body->contains("deviceId") ||
            !(*body)["deviceId"].is_string() || !body->contains("net"))
            return reply(req, http::status::bad_request, "application/json",
                         R"({"error":"bad request"})");
        std::lock_guard lk(mu);
        nets[(*body)["deviceId"].get<std::string>()] = (*body)["net"];
        return reply(req, http::status::ok, "application/json", "{}");
    }

    std::vector<FleetMachine> fleet_machines(const std::string& email) {
        std::vector<FleetMachine> out;
        auto listed = portal.machines_of(email);
        std::lock_guard lk(mu);
        for (auto& [id, name] : listed) {
            FleetMachine m{id, name, false, nullptr};
            for (const auto& c : conn_infos)
                if (c.open && c.device_id == id) m.online = true;
            if (auto it = nets.find(id); it != nets.end()) m.net = it->second;
            out.push_back(std::move(m));
        }
        return out;
    }

    std::shared_ptr<Conn> newest_agent(const std::string& device) {
        std::shared_ptr<Conn> found;
        for (auto& [id, c] : conns)
            if (c->agent && c->open && !c->frozen && c->device_id == device && !device.empty())
                found = c;  // the map is ordered by connection number
        return found;
    }

    std::shared_ptr<RpcCall> start_rpc(const std::string& device, const std::string& op, json args,
                                       std::chrono::milliseconds limit) override {
        auto c = newest_agent(device);
        if (!c) return nullptr;
        auto call = std::make_shared<RpcCall>(io);
        call->id = "svc-" + random_hex(8);
        call->connection = c->id;
        call->timer.expires_after(limit);
        rpcs[call->id] = call;
        json msg = {{"t", "rpc"}, {"id", call->id}, {"op", op}};
        // The namespace of a side effect's key goes in the envelope too, where agents that no
        // longer take it from the arguments read it.
        if (args.is_object() && args.contains("_idempotencyNamespace"))
            msg["idempotencyNamespace"] = args["_idempotencyNamespace"];
        msg["args"] = std::move(args);
        send_json(c, msg);
        return call;
    }

    asio::awaitable<RpcOutcome> finish_rpc(std::shared_ptr<RpcCall> call) override {
        // An answer that came before this wait has already cancelled the timer.
        if (!call->data && !call->gone) co_await call->timer.async_wait(use_tuple);
        rpcs.erase(call->id);
        if (call->data) co_return RpcOutcome{RpcOutcome::answered, *call->data};
        co_return RpcOutcome{call->gone ? RpcOutcome::went_away : RpcOutcome::timed_out, {}};
    }

    bool send_to(const std::string& device, const json& msg) override {
        auto c = newest_agent(device);
        if (c) send_json(c, msg);
        return c != nullptr;
    }

    size_t end_sessions(const std::string& device) override {
        std::vector<Session> ended;
        for (auto& [sid, s] : sessions)
            if (s.device_id == device) ended.push_back(s);
        const json reason = "ended from the account";
        for (const auto& s : ended) {
            end_session(s.id);
            if (auto a = conns.find(s.agent_conn); a != conns.end())
                send_json(a->second, {{"t", "peer-gone"}, {"session", s.id}, {"reason", reason}});
            send_json(s.viewer, {{"t", "peer-gone"}, {"session", s.id}, {"reason", reason}});
            enqueue(s.viewer, {OutFrame::close, {}});
        }
        return ended.size();
    }

    http::response<http::string_body> login(const http::request<http::string_body>& req) {
        auto parsed = parse_json(req.body());
        std::lock_guard lk(mu);
        logins.push_back(parsed ? *parsed : json(req.body()));
        cv.notify_all();
        if (login_override) {
            http::response<http::string_body> res{static_cast<http::status>(login_override->first),
                                                  req.version()};
            res.set(http::field::content_type, "application/json");
            res.body() = login_override->second;
            return res;
        }
        if (!parsed || !parsed->is_object() || !parsed->contains("email") ||
            !(*parsed)["email"].is_string() || !parsed->contains("password") ||
            !(*parsed)["password"].is_string())
            return reply(req, http::status::bad_request, "application/json",
                         R"({"error":"bad request"})");
        auto email = (*parsed)["email"].get<std::string>();
        auto it = accounts.find(email);
        if (it == accounts.end() || it->second != (*parsed)["password"].get<std::string>())
            return reply(req, http::status::unauthorized, "application/json",
                         R"({"error":"invalid email or password"})");
        auto device = "dev-" + random_hex(8);
        auto key = random_hex(16);
        device_keys[device] = key;
        device_order.emplace_back(device, key);
        auto name = parsed->contains("name") && (*parsed)["name"].is_string()
                        ? (*parsed)["name"].get<std::string>()
                        : std::string("PC");
        portal.enrolled(email, device, name);
        return reply(req, http::status::ok, "application/json",
                     to_compact(json{{"deviceId", device}, {"key", key}}));
    }

    // ---------------------------------------------------------------- WebSocket

    asio::awaitable<void> serve_ws(beast::tcp_stream stream, http::request<http::string_body> req,
                                   bool agent) {
        auto c = std::make_shared<Conn>(std::move(stream));
        websocket::stream_base::timeout t{std::chrono::seconds(30), websocket::stream_base::none(),
                                          false};
        c->ws.set_option(t);
        c->ws.read_message_max(64 * 1024 * 1024);
        c->agent = agent;
        c->id = next_conn++;
        c->host = std::string(req[http::field::host]);
        // Known before the handshake, so that stop() reaches it and a test that saw the
        // handshake finish also sees the connection.
        conns[c->id] = c;
        bool freeze = false;
        if (agent) {
            std::lock_guard lk(mu);
            conn_infos.push_back({c->id, "", true, std::chrono::steady_clock::now()});
            freeze = silent;
            cv.notify_all();
        }
        auto [ec] = co_await c->ws.async_accept(req, use_tuple);
        if (ec || !c->open) {
            c->frozen = false;
            closed(c);
            co_return;
        }
        if (freeze) {
            c->frozen = true;
        } else {
            co_await read_loop(c);
        }
        if (c->frozen && c->open) {
            // Keep the socket open and unanswered until the test drops it.
            c->park.expires_at(asio::steady_timer::time_point::max());
            co_await c->park.async_wait(use_tuple);
        }
        closed(c);
    }

    asio::awaitable<void> read_loop(std::shared_ptr<Conn> c) {
        for (;;) {
            beast::flat_buffer b;
            auto [ec, n] = co_await c->ws.async_read(b, use_tuple);
            if (ec || c->frozen) co_return;
            bool binary = !c->ws.got_text();
            std::string text = beast::buffers_to_string(b.data());
            if (c->agent)
                on_agent_frame(c, std::move(text), binary);
            else
                on_viewer_frame(c, std::move(text), binary);
        }
    }

    void enqueue(const std::shared_ptr<Conn>& c, OutFrame f) {
        if (!c->open || c->frozen) return;
        c->outq.push_back(std::move(f));
        if (!c->writing) {
            c->writing = true;
            asio::co_spawn(io, write_loop(c), asio::detached);
        }
    }

    void send_json(const std::shared_ptr<Conn>& c, const json& j) {
        enqueue(c, {OutFrame::text, to_compact(j)});
    }

    asio::awaitable<void> write_loop(std::shared_ptr<Conn> c) {
        while (!c->outq.empty() && c->open && !c->frozen) {
            auto f = std::move(c->outq.front());
            c->outq.pop_front();
            boost::system::error_code ec;
            if (f.kind == OutFrame::close) {
                std::tie(ec) = co_await c->ws.async_close(websocket::close_code::normal, use_tuple);
            } else {
                c->ws.text(f.kind == OutFrame::text);
                std::size_t n;
                std::tie(ec, n) = co_await c->ws.async_write(asio::buffer(f.payload), use_tuple);
            }
            if (ec) break;
        }
        c->writing = false;
    }

    void kill(const std::shared_ptr<Conn>& c) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(c->ws).socket().close(ignored);
        c->park.cancel();
        c->open = false;
    }

    void closed(const std::shared_ptr<Conn>& c) {
        if (c->open) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(c->ws).socket().close(ignored);
        }
        c->open = false;
        conns.erase(c->id);
        if (c->agent) {
            {
                std::lock_guard lk(mu);
                for (auto& info : conn_infos)
                    if (info.connection == c->id) info.open = false;
                cv.notify_all();
            }
            for (auto& [id, call] : rpcs)
                if (call->connection == c->id && !call->data) {
                    call->gone = true;
                    call->timer.cancel();
                }
            std::vector<std::string> gone;
            for (auto& [sid, s] : sessions)
                if (s.agent_conn == c->id) gone.push_back(sid);
            for (const auto& sid : gone) {
                auto v = sessions[sid].viewer;
                end_session(sid);
                send_json(v, {{"t", "peer-gone"}, {"session", sid}, {"reason", "agent offline"}});
                enqueue(v, {OutFrame::close, {}});
            }
        } else if (!c->session.empty() && sessions.count(c->session)) {
            auto s = sessions[c->session];
            end_session(s.id);
            if (auto a = conns.find(s.agent_conn); a != conns.end())
                send_json(a->second,
                          {{"t", "peer-gone"}, {"session", s.id}, {"reason", "viewer left"}});
        }
    }

    void end_session(const std::string& sid) {
        sessions.erase(sid);
        std::lock_guard lk(mu);
        std::erase(session_order, sid);
    }

    void on_agent_frame(const std::shared_ptr<Conn>& c, std::string text, bool binary) {
        std::string raw = text;
        auto parsed = binary ? Result<json>(fail("binary")) : parse_json(text);
        json msg = parsed ? *parsed : json(text);
        std::string t = msg.is_object() && msg.contains("t") && msg["t"].is_string()
                            ? msg["t"].get<std::string>()
                            : "";
        bool recorded = false;
        if (handle_support(c, msg, raw)) return;
        if (t == "register") {
            auto str = [&](const char* k) {
                return msg.contains(k) && msg[k].is_string() ? msg[k].get<std::string>() : "";
            };
            auto id = str("deviceId");
            auto key = str("key");
            bool ok;
            bool approval;
            {
                std::lock_guard lk(mu);
                auto it = device_keys.find(id);
                ok = it != device_keys.end() && it->second == key && !id.empty();
                approval = require_approval.count(id) ? require_approval[id] : false;
                if (ok) {
                    c->device_id = id;
                    for (auto& info : conn_infos)
                        if (info.connection == c->id) info.device_id = id;
                    nets[id] = msg.contains("net") ? msg["net"] : json(nullptr);
                }
            }
            // Recorded before the reply, so a test that saw the reply also sees the record.
            {
                std::lock_guard lk(mu);
                messages.push_back(
                    {c->id, c->device_id, msg, raw, std::chrono::steady_clock::now()});
                recorded = true;
                cv.notify_all();
            }
            if (ok)
                send_json(c,
                          {{"t", "registered"}, {"deviceId", id}, {"requireApproval", approval}});
            else
                send_json(c, {{"t", "error"}, {"message", "bad device key"}});
        } else if (t == "rpc-result" && msg.contains("id") && msg["id"].is_string()) {
            auto it = rpcs.find(msg["id"].get<std::string>());
            if (it != rpcs.end() && it->second->connection == c->id && !it->second->data) {
                it->second->data = msg.contains("data") ? msg["data"] : json(nullptr);
                it->second->timer.cancel();
            }
        } else if ((t == "signal" || t == "bye") && msg.contains("session") &&
                   msg["session"].is_string()) {
            auto sid = msg["session"].get<std::string>();
            auto it = sessions.find(sid);
            if (it != sessions.end() && it->second.agent_conn == c->id) {
                auto v = it->second.viewer;
                send_json(v, msg);
                if (t == "bye") {
                    end_session(sid);
                    enqueue(v, {OutFrame::close, {}});
                }
            }
        }
        if (recorded) return;
        std::lock_guard lk(mu);
        messages.push_back({c->id, c->device_id, std::move(msg), std::move(raw),
                            std::chrono::steady_clock::now()});
        cv.notify_all();
    }

    // Support hosts' messages; false for anything else.
    bool handle_support(const std::shared_ptr<Conn>& c, const json& msg, const std::string& raw) {
        std::optional<MaydaySide::Reply> reply;
        {
            std::lock_guard lk(mu);
            reply = mayday.on_agent_message(c->id, c->host, msg);
            if (!reply) return false;
            if (reply->bind_device) {
                c->device_id = *reply->bind_device;
                for (auto& info : conn_infos)
                    if (info.connection == c->id) info.device_id = c->device_id;
            }
            messages.push_back({c->id, c->device_id, msg, raw, std::chrono::steady_clock::now()});
            cv.notify_all();
        }
        for (auto& r : reply->to_agent) send_json(c, r);
        return true;
    }

    void on_viewer_frame(const std::shared_ptr<Conn>& v, std::string text, bool binary) {
        if (binary) return;
        auto parsed = parse_json(text);
        if (!parsed || !parsed->is_object()) return;
        json& msg = *parsed;
        std::string t =
            msg.contains("t") && msg["t"].is_string() ? msg["t"].get<std::string>() : "";
        if (v->session.empty()) {
            if (t != "connect") {
                send_json(v, {{"t", "error"}, {"message", "connect first"}});
                return;
            }
            std::string device =
                msg.contains("deviceId") && msg["deviceId"].is_string() ? msg["deviceId"] : "";
            std::shared_ptr<Conn> agent;
            for (auto& [id, c] : conns)
                if (c->agent && c->open && !c->frozen && c->device_id == device && !device.empty())
                    agent = c;  // the newest wins: the map is ordered by connection number
            if (!agent) {
                send_json(v, {{"t", "error"}, {"message", "device offline"}});
                enqueue(v, {OutFrame::close, {}});
                return;
            }
            {
                std::lock_guard lk(mu);
                mayday.fill_connect(msg);
            }
            auto sid = device.starts_with("mayday-") ? mayday_random_uuid() : random_hex(16);
            v->session = sid;
            sessions[sid] = Session{sid, device, agent->id, v};
            {
                std::lock_guard lk(mu);
                session_order.push_back(sid);
            }
            json incoming = msg;
            incoming.erase("deviceId");
            incoming["t"] = "incoming";
            incoming["session"] = sid;
            if (!incoming.contains("iceServers")) incoming["iceServers"] = json::array();
            send_json(v, {{"t", "session"}, {"session", sid}});
            send_json(agent, incoming);
            return;
        }
        auto it = sessions.find(v->session);
        if (it == sessions.end()) return;
        if (t == "signal") {
            auto a = conns.find(it->second.agent_conn);
            if (a == conns.end()) return;
            json data = msg.contains("data") ? msg["data"] : json(nullptr);
            send_json(a->second, {{"t", "signal"}, {"session", v->session}, {"data", data}});
        }
    }

    void stop_io() {
        running = false;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        auto all = conns;
        for (auto& [id, c] : all) kill(c);
        for (auto& s : http_streams) s->socket().close(ignored);
        http_streams.clear();
    }
};

TestService::TestService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<TestService>> TestService::start(ServiceOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->host = options.host;
    impl->port = options.port;
    if (auto r = impl->listen(); !r) return fail(r.error());
    impl->thread = std::thread([io = &impl->io] { io->run(); });
    return std::unique_ptr<TestService>(new TestService(std::move(impl)));
}

TestService::~TestService() {
    stop();
    impl_->work.reset();
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t TestService::port() const {
    return impl_->port;
}
std::string TestService::http_url() const {
    return "http://" + impl_->host + ":" + std::to_string(impl_->port);
}
std::string TestService::ws_url() const {
    return "ws://" + impl_->host + ":" + std::to_string(impl_->port) + "/ws";
}
std::string TestService::viewer_url() const {
    return "ws://" + impl_->host + ":" + std::to_string(impl_->port) + "/viewer";
}

void TestService::add_account(const std::string& email, const std::string& password) {
    std::lock_guard lk(impl_->mu);
    impl_->accounts[email] = password;
}

void TestService::add_device(const std::string& device_id, const std::string& key) {
    std::lock_guard lk(impl_->mu);
    impl_->device_keys[device_id] = key;
    impl_->device_order.emplace_back(device_id, key);
}

void TestService::set_require_approval(const std::string& device_id, bool required) {
    std::lock_guard lk(impl_->mu);
    impl_->require_approval[device_id] = required;
}

std::vector<json> TestService::login_requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->logins;
}

void TestService::set_login_override(int status, std::string body) {
    std::lock_guard lk(impl_->mu);
    impl_->login_override = std::make_pair(status, std::move(body));
}

void TestService::clear_login_override() {
    std::lock_guard lk(impl_->mu);
    impl_->login_override.reset();
}

std::vector<std::pair<std::string, std::string>> TestService::devices() const {
    std::lock_guard lk(impl_->mu);
    return impl_->device_order;
}

std::vector<AgentMessage> TestService::agent_messages() const {
    std::lock_guard lk(impl_->mu);
    return impl_->messages;
}

size_t TestService::agent_message_count() const {
    std::lock_guard lk(impl_->mu);
    return impl_->messages.size();
}

std::optional<size_t> TestService::wait_agent_message(
    const std::function<bool(const AgentMessage&)>& pred, std::chrono::milliseconds timeout,
    size_t from) const {
    std::unique_lock lk(impl_->mu);
    std::optional<size_t> found;
    impl_->cv.wait_for(lk, timeout, [&] {
        for (size_t i = from; i < impl_->messages.size(); ++i)
            if (pred(impl_->messages[i])) {
                found = i;
                return true;
            }
        from = std::max(from, impl_->messages.size());
        return false;
    });
    return found;
}

std::optional<AgentMessage> TestService::wait_message_type(const std::string& type,
                                                           std::chrono::milliseconds timeout,
                                                           size_t from) const {
    auto i = wait_agent_message(
        [&](const AgentMessage& m) {
            return m.msg.is_object() && m.msg.contains("t") && m.msg["t"] == type;
        },
        timeout, from);
    if (!i) return std::nullopt;
    std::lock_guard lk(impl_->mu);
    return impl_->messages[*i];
}

std::vector<AgentConnectionInfo> TestService::agent_connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->conn_infos;
}

bool TestService::send_to_agent(const std::string& device_id, const json& msg) {
    return impl_->on_io([&] {
        std::shared_ptr<Conn> target;
        for (auto& [id, c] : impl_->conns)
            if (c->agent && c->open && !c->frozen && c->device_id == device_id) target = c;
        if (!target) return false;
        impl_->send_json(target, msg);
        return true;
    });
}

bool TestService::send_raw(uint64_t connection, std::string payload, bool binary) {
    return impl_->on_io([&] {
        auto it = impl_->conns.find(connection);
        if (it == impl_->conns.end() || !it->second->open) return false;
        impl_->enqueue(it->second,
                       {binary ? OutFrame::binary : OutFrame::text, std::move(payload)});
        return true;
    });
}

bool TestService::close_agent(uint64_t connection) {
    return impl_->on_io([&] {
        auto it = impl_->conns.find(connection);
        if (it == impl_->conns.end() || !it->second->open) return false;
        impl_->enqueue(it->second, {OutFrame::close, {}});
        return true;
    });
}

void TestService::drop_agents() {
    impl_->on_io([&] {
        auto all = impl_->conns;
        for (auto& [id, c] : all)
            if (c->agent) impl_->kill(c);
    });
}

void TestService::set_refuse_agents(bool refuse) {
    std::lock_guard lk(impl_->mu);
    impl_->refuse = refuse;
}

void TestService::set_silent(bool silent) {
    impl_->on_io([&] {
        {
            std::lock_guard lk(impl_->mu);
            impl_->silent = silent;
        }
        if (!silent) return;
        for (auto& [id, c] : impl_->conns) {
            if (!c->agent || c->frozen) continue;
            c->frozen = true;
            beast::get_lowest_layer(c->ws).cancel();
        }
    });
}

std::vector<std::string> TestService::sessions() const {
    std::lock_guard lk(impl_->mu);
    return impl_->session_order;
}

DownloadsSide& TestService::downloads() {
    return impl_->downloads;
}
PortalSide& TestService::portal() {
    return impl_->portal;
}
FleetSide& TestService::fleet() {
    return impl_->fleet;
}

std::optional<MaydayInviteInfo> TestService::mayday_invite() const {
    std::lock_guard lk(impl_->mu);
    return impl_->mayday.newest_invite();
}

std::optional<MaydayApprovalInfo> TestService::mayday_request_approval(
    const json& scopes, const std::string& email, std::chrono::milliseconds ttl) {
    std::optional<std::pair<std::string, json>> req;
    {
        std::lock_guard lk(impl_->mu);
        req = impl_->mayday.approval_request(scopes, email, static_cast<uint64_t>(ttl.count()));
    }
    if (!req || !send_to_agent(req->first, req->second)) return std::nullopt;
    return mayday_approval(req->second["requestId"].get<std::string>());
}

std::optional<MaydayApprovalInfo> TestService::mayday_approval(
    const std::string& request_id) const {
    std::lock_guard lk(impl_->mu);
    return impl_->mayday.approval(request_id);
}

void TestService::set_mayday_registration_edit(std::function<json(json)> edit) {
    std::lock_guard lk(impl_->mu);
    impl_->mayday.edit_registration = std::move(edit);
}

void TestService::set_mayday_ignore_registrations(bool ignore) {
    std::lock_guard lk(impl_->mu);
    impl_->mayday.ignore_registrations = ignore;
}

void TestService::add_page(const std::string& path, const std::string& content_type,
                           std::string body) {
    std::lock_guard lk(impl_->mu);
    impl_->pages[path] = {content_type, std::move(body)};
}

void TestService::serve_dir(const std::string& url_prefix, const std::string& dir) {
    std::lock_guard lk(impl_->mu);
    impl_->dirs.emplace_back(url_prefix, dir);
}

void TestService::stop() {
    impl_->on_io([&] {
        if (impl_->running || impl_->acceptor.is_open()) impl_->stop_io();
    });
}

Result<> TestService::restart() {
    return impl_->on_io([&]() -> Result<> {
        if (impl_->running) return {};
        return impl_->listen();
    });
}

}  // namespace zr::testing
