#include "service/fleet_side.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace zr::testing {
namespace {

PortalAnswer json_answer(int status, const json& body) {
    return {status, to_compact(body), "application/json", {}, {}};
}
PortalAnswer refuse(int status, const std::string& words) {
    return json_answer(status, json{{"error", words}});
}

std::string text_of(const json& body, const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string()
               ? body[key].get<std::string>()
               : std::string();
}

std::string trimmed(std::string s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && ws(s[i])) ++i;
    return s.substr(i);
}

std::string quoted(const FleetMachine& m) {
    return "“" + m.name + "”";
}

// The words for an rpc that got no answer; "" when it was answered.
std::string unanswered(const RpcOutcome& o, const FleetMachine& m) {
    switch (o.kind) {
        case RpcOutcome::answered:
            return "";
        case RpcOutcome::offline:
            return quoted(m) + " is offline.";
        case RpcOutcome::went_away:
            return quoted(m) + " went offline before it answered.";
        case RpcOutcome::timed_out:
            return quoted(m) + " didn't answer in time.";
    }
    return "";
}

bool failed(const json& data) {
    return !data.is_object() || data.contains("error");
}
std::string error_of(const json& data) {
    if (data.is_object() && data.contains("error") && data["error"].is_string())
        return data["error"].get<std::string>();
    return "the computer gave no answer the service understands";
}

// One machine's entry of a per-machine list: what went wrong as "error", else the named fields
// of its answer (every field when none is named).
void fill_entry(json& entry, const RpcOutcome& o, const FleetMachine& m,
                std::initializer_list<const char*> keys = {}) {
    if (auto trouble = unanswered(o, m); !trouble.empty())
        entry["error"] = trouble;
    else if (failed(o.data))
        entry["error"] = error_of(o.data);
    else if (keys.size() == 0)
        for (const auto& [k, v] : o.data.items()) entry[k] = v;
    else
        for (const char* k : keys)
            if (o.data.contains(k)) entry[k] = o.data[k];
}

// A side effect's arguments: the app's key, in the account's own namespace.
json side_effect(json args, const json& body, const std::string& email) {
    if (body.is_object() && body.contains("idempotencyKey"))
        args["idempotencyKey"] = body["idempotencyKey"];
    args["_idempotencyNamespace"] = "account:" + email;
    return args;
}

bool is_link(const std::string& s) {
    auto lower = s.substr(0, 8);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

std::string last_component(const std::string& path) {
    auto at = path.find_last_of('/');
    return at == std::string::npos ? path : path.substr(at + 1);
}

const char* const WATCH_KINDS[] = {"online", "offline", "idle", "disk"};

}  // namespace

bool FleetSide::relays(const std::string& method, const std::string& path) {
    if (method == "POST")
        return path == "/api/power" || path == "/api/wake" || path == "/api/fleet/search" ||
               path == "/api/fleet/peek" || path == "/api/fleet/throw" ||
               path == "/api/fleet/send" || path == "/api/disconnect" || path == "/api/watches";
    if (method == "GET") return path == "/api/fleet/stats" || path == "/api/watches";
    return false;
}

std::vector<FleetWatch> FleetSide::watches() const {
    std::lock_guard lk(mu_);
    return watches_;
}

void FleetSide::set_rpc_limit(std::chrono::milliseconds limit) {
    std::lock_guard lk(mu_);
    rpc_limit_ = limit;
}

std::chrono::milliseconds FleetSide::rpc_limit() const {
    std::lock_guard lk(mu_);
    return rpc_limit_;
}

boost::asio::awaitable<PortalAnswer> FleetSide::answer(PortalRequest request, std::string email,
                                                       std::vector<FleetMachine> machines,
                                                       FleetLink& link) {
    json body = request.body.empty() ? json::object() : json::parse(request.body, nullptr, false);
    if (!body.is_object()) co_return refuse(400, "The request isn't a JSON object.");
    const std::string route = request.method + " " + request.path;
    const auto limit = rpc_limit();
    auto find = [&](const std::string& id) -> const FleetMachine* {
        for (const auto& m : machines)
            if (m.device_id == id) return &m;
        return nullptr;
    };
    // One rpc on one machine, with the words for what went wrong ("" when it answered).
    struct Done {
        json data;
        std::string trouble;
    };
    auto call = [&](const FleetMachine& m, const std::string& op,
                    json args) -> boost::asio::awaitable<Done> {
        auto started = link.start_rpc(m.device_id, op, std::move(args), limit);
        RpcOutcome o;
        if (started) o = co_await link.finish_rpc(started);
        co_return Done{o.data, unanswered(o, m)};
    };

    if (route == "GET /api/watches") {
        json list = json::array();
        for (const auto& w : watches())
            if (w.email == email)
                list.push_back({{"id", w.id},
                                {"deviceId", w.device_id},
                                {"kind", w.kind},
                                {"threshold", w.threshold}});
        co_return json_answer(200, json{{"watches", list}});
    }
    if (route == "POST /api/watches") {
        std::lock_guard lk(mu_);
        if (body.contains("remove")) {
            auto id = text_of(body, "remove");
            auto gone = std::erase_if(
                watches_, [&](const FleetWatch& w) { return w.email == email && w.id == id; });
            if (!gone) co_return refuse(404, "There is no such alert.");
            co_return json_answer(200, json::object());
        }
        if (!find(text_of(body, "deviceId")))
            co_return refuse(403, "That isn't one of your computers.");
        auto kind = text_of(body, "kind");
        if (std::find(std::begin(WATCH_KINDS), std::end(WATCH_KINDS), kind) ==
            std::end(WATCH_KINDS))
            co_return refuse(400, "There is no alert of that kind.");
        FleetWatch w{"w-" + std::to_string(next_watch_++), email, text_of(body, "deviceId"), kind,
                     body.contains("threshold") ? body["threshold"] : json(0)};
        watches_.push_back(w);
        co_return json_answer(200, json{{"id", w.id}});
    }
    if (route == "GET /api/fleet/stats") {
        std::vector<std::pair<const FleetMachine*, std::shared_ptr<RpcCall>>> asked;
        for (const auto& m : machines)
            asked.emplace_back(&m, m.online
                                       ? link.start_rpc(m.device_id, "stats", json::object(), limit)
                                       : nullptr);
        json results = json::array();
        for (auto& [m, started] : asked) {
            json entry = {{"deviceId", m->device_id}, {"online", m->online}};
            if (started) {
                auto o = co_await link.finish_rpc(started);
                fill_entry(entry, o, *m);
            }
            results.push_back(entry);
        }
        co_return json_answer(200, json{{"results", results}});
    }
    if (route == "POST /api/fleet/search") {
        auto q = trimmed(text_of(body, "q"));
        if (q.size() < 2) co_return refuse(400, "Type at least two characters.");
        std::vector<std::pair<const FleetMachine*, std::shared_ptr<RpcCall>>> asked;
        for (const auto& m : machines)
            if (m.online)
                asked.emplace_back(&m,
                                   link.start_rpc(m.device_id, "search", json{{"q", q}}, limit));
        json results = json::array();
        for (auto& [m, started] : asked) {
            json entry = {{"deviceId", m->device_id}, {"name", m->name}};
            RpcOutcome o;
            if (started) o = co_await link.finish_rpc(started);
            fill_entry(entry, o, *m, {"hits", "truncated", "scanned"});
            results.push_back(entry);
        }
        co_return json_answer(200, json{{"results", results}});
    }
    if (route == "POST /api/fleet/peek") {
        if (!body.contains("deviceIds") || !body["deviceIds"].is_array())
            co_return refuse(400, "Name the computers to look at.");
        std::vector<std::pair<std::string, std::shared_ptr<RpcCall>>> asked;
        json results = json::array();
        for (const auto& id : body["deviceIds"]) {
            std::string device = id.is_string() ? id.get<std::string>() : "";
            const FleetMachine* m = find(device);
            asked.emplace_back(device, m && m->online
                                           ? link.start_rpc(device, "peek", json::object(), limit)
                                           : nullptr);
        }
        for (auto& [device, started] : asked) {
            json entry = {{"deviceId", device}};
            const FleetMachine* m = find(device);
            if (!m) {
                entry["error"] = "That isn't one of your computers.";
            } else {
                RpcOutcome o;
                if (started) o = co_await link.finish_rpc(started);
                fill_entry(entry, o, *m, {"jpg"});
            }
            results.push_back(entry);
        }
        co_return json_answer(200, json{{"results", results}});
    }

    // The rest act on named machines of the account.
    auto named = [&](const char* key) { return find(text_of(body, key)); };
    if (route == "POST /api/power") {
        const FleetMachine* m = named("deviceId");
        if (!m) co_return refuse(403, "That isn't one of your computers.");
        auto action = text_of(body, "action");
        if (action != "lock" && action != "logout" && action != "restart" && action != "shutdown")
            co_return refuse(400, "There is no such power action.");
        json msg = {{"t", "power"},
                    {"action", action},
                    {"idempotencyKey", text_of(body, "idempotencyKey")},
                    {"idempotencyNamespace", "account:" + email}};
        if (!m->online || !link.send_to(m->device_id, msg))
            co_return refuse(409, quoted(*m) + " is offline.");
        co_return json_answer(200, json::object());
    }
    if (route == "POST /api/disconnect") {
        const FleetMachine* m = named("deviceId");
        if (!m) co_return refuse(403, "That isn't one of your computers.");
        co_return json_answer(200, json{{"count", link.end_sessions(m->device_id)}});
    }
    if (route == "POST /api/fleet/throw") {
        const FleetMachine* m = named("to");
        if (!m) co_return refuse(403, "That isn't one of your computers.");
        auto what = trimmed(text_of(body, "url"));
        if (what.empty()) co_return refuse(400, "Enter a link to open.");
        // A link opens in its browser; anything else is taken as an item of its Downloads
        // folder, which the machine itself judges.
        json args = is_link(what) ? json{{"url", what}} : json{{"path", what}};
        // (No literal inside a co_await expression: GCC 12 cannot keep one in the frame.)
        const std::string op = "open";
        args = side_effect(std::move(args), body, email);
        auto done = co_await call(*m, op, std::move(args));
        if (!done.trouble.empty()) co_return refuse(409, done.trouble);
        if (failed(done.data)) co_return refuse(422, error_of(done.data));
        co_return json_answer(200, done.data);
    }
    if (route == "POST /api/fleet/send") {
        const FleetMachine* from = named("from");
        const FleetMachine* to = named("to");
        if (!from || !to) co_return refuse(403, "That isn't one of your computers.");
        auto path = text_of(body, "path");
        const std::string read_op = "read", write_op = "write";
        json read_args = {{"path", path}};
        auto read = co_await call(*from, read_op, std::move(read_args));
        if (!read.trouble.empty()) co_return refuse(409, read.trouble);
        if (failed(read.data))
            co_return refuse(
                422, "Couldn't fetch it from " + quoted(*from) + ": " + error_of(read.data));
        json args = {{"name", read.data.value("name", last_component(path))},
                     {"b64", read.data.value("b64", "")}};
        args = side_effect(std::move(args), body, email);
        auto wrote = co_await call(*to, write_op, std::move(args));
        if (!wrote.trouble.empty()) co_return refuse(409, wrote.trouble);
        if (failed(wrote.data))
            co_return refuse(422,
                             "Couldn't store it on " + quoted(*to) + ": " + error_of(wrote.data));
        auto written = wrote.data.value("path", "");
        co_return json_answer(200, json{{"name", last_component(written)},
                                        {"path", written},
                                        {"bytes", wrote.data.value("bytes", json(0))}});
    }
    if (route == "POST /api/wake") {
        const FleetMachine* m = named("deviceId");
        if (!m) co_return refuse(403, "That isn't one of your computers.");
        if (m->online) co_return refuse(409, quoted(*m) + " is already awake.");
        auto net_text = [](const FleetMachine& x, const char* key) {
            return x.net.is_object() ? text_of(x.net, key) : std::string();
        };
        auto mac = net_text(*m, "mac"), lan = net_text(*m, "lan");
        if (mac.empty())
            co_return refuse(409, quoted(*m) +
                                      " never told Vemto its network address, so it can't "
                                      "be woken from here.");
        const FleetMachine* waker = nullptr;
        for (const auto& x : machines)
            if (!waker && &x != m && x.online && !lan.empty() && net_text(x, "lan") == lan)
                waker = &x;
        if (!waker)
            co_return refuse(409, "None of your other computers is awake on " + quoted(*m) +
                                      "'s network to send the wake-up.");
        const std::string op = "wake";
        json args = side_effect(json{{"mac", mac}}, body, email);
        auto done = co_await call(*waker, op, std::move(args));
        if (!done.trouble.empty()) co_return refuse(409, done.trouble);
        if (failed(done.data)) co_return refuse(422, error_of(done.data));
        co_return json_answer(
            200, json{{"sent", done.data.value("sent", json(0))}, {"via", waker->device_id}});
    }
    co_return refuse(404, "not found");
}

}  // namespace zr::testing
