#include "services/viewer.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "platform/process.hpp"
#include "platform/service_http.hpp"
#include "services/update_verify.hpp"

namespace vemto {
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto MACHINE_LIST_PERIOD = std::chrono::seconds(30);
constexpr const char* FIELDS[] = {"ticket", "deviceId", "refreshId", "refreshToken",
                                  "refreshExpiresAt"};

std::string describe(const json::exception& e) {
    return e.what();
}

// Members named twice at the top level of an object text.
std::optional<std::string> duplicate_member(std::string_view text) {
    std::set<std::string> seen;
    std::optional<std::string> dup;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
        if (ev == json::parse_event_t::key && depth == 1) {
            auto k = parsed.get<std::string>();
            if (!seen.insert(k).second && !dup) dup = k;
        }
        return true;
    };
    json ignored = json::parse(text, cb, false);
    (void)ignored;
    return dup;
}

std::expected<ViewerCredential, std::string> from_values(const json* v[5]) {
    ViewerCredential c;
    std::string* texts[] = {&c.ticket, &c.device_id, &c.refresh_id, &c.refresh_token};
    for (int i = 0; i < 4; ++i) {
        if (!v[i]) return std::unexpected(std::string("missing field `") + FIELDS[i] + "`");
        if (!v[i]->is_string())
            return std::unexpected(std::string("invalid type for `") + FIELDS[i] +
                                   "`, expected a string");
        *texts[i] = v[i]->get<std::string>();
    }
    if (!v[4]) return std::unexpected(std::string("missing field `refreshExpiresAt`"));
    if (!v[4]->is_number())
        return std::unexpected(std::string("invalid type for `refreshExpiresAt`, expected f64"));
    c.refresh_expires_at = v[4]->get<double>();
    return c;
}

std::string json_literal(const std::string& s) {
    try {
        return json(s).dump();
    } catch (const json::exception&) {
        return "\"\"";
    }
}

}  // namespace

std::expected<ViewerCredential, std::string> parse_viewer_credential(std::string_view text) {
    json v;
    try {
        v = json::parse(text);
    } catch (const json::exception& e) {
        return std::unexpected(describe(e));
    }
    const json* values[5] = {};
    if (v.is_array()) {
        if (v.size() != 5)
            return std::unexpected("invalid length " + std::to_string(v.size()) +
                                   ", expected 5 elements");
        for (int i = 0; i < 5; ++i) values[i] = &v[static_cast<std::size_t>(i)];
        return from_values(values);
    }
    if (!v.is_object()) return std::unexpected(std::string("expected an object or an array"));
    if (auto dup = duplicate_member(text)) return std::unexpected("duplicate field `" + *dup + "`");
    for (int i = 0; i < 5; ++i)
        if (auto it = v.find(FIELDS[i]); it != v.end()) values[i] = &*it;
    return from_values(values);
}

std::string encode_viewer_credential(const ViewerCredential& c) {
    std::string expires = "null";
    if (std::isfinite(c.refresh_expires_at)) expires = json(c.refresh_expires_at).dump();
    return "{\"ticket\":" + json_literal(c.ticket) + ",\"deviceId\":" + json_literal(c.device_id) +
           ",\"refreshId\":" + json_literal(c.refresh_id) +
           ",\"refreshToken\":" + json_literal(c.refresh_token) +
           ",\"refreshExpiresAt\":" + expires + "}";
}

std::expected<ViewerCredential, std::string> authorize_viewer_session(
    const std::string& token, const std::string& device_id, const ServiceSettings& settings) {
    if (token.empty()) return std::unexpected(std::string("Sign in to connect to your computers."));
    HttpExchange x{
        "POST", settings.origin + "/api/viewer-ticket", token,
        json{{"deviceId", device_id}}.dump(-1, ' ', false, json::error_handler_t::replace),
        settings.request_limit};
    auto r = http_exchange(x);
    if (r.kind == HttpOutcome::Kind::Transport) {
        // The user's words; the client's own text goes to standard error.
        std::fprintf(stderr, "Vemto: authorizing a viewer: %s\n", r.error.c_str());
        return std::unexpected(
            std::string("Can\u2019t reach the Vemto service \u2014 check your connection."));
    }
    if (r.kind == HttpOutcome::Kind::Refusal) {
        json b = json::parse(r.body, nullptr, false);
        if (b.is_object() && b.contains("error") && b["error"].is_string())
            return std::unexpected(b["error"].get<std::string>());
        return std::unexpected("session authorization failed (" + std::to_string(r.status) + ")");
    }
    json body;
    try {
        body = json::parse(r.body);
    } catch (const json::exception& e) {
        return std::unexpected("the server returned an unreadable session ticket: " + describe(e));
    }
    if (!body.is_object())
        return std::unexpected(std::string(
            "the server returned an incomplete session credential: expected an object"));
    auto cred = parse_viewer_credential(r.body);
    if (!cred)
        return std::unexpected("the server returned an incomplete session credential: " +
                               cred.error());
    if (cred->ticket.empty() || cred->refresh_id.empty() || cred->refresh_token.empty())
        return std::unexpected(
            std::string("the server did not issue a complete session credential"));
    return cred;
}

std::expected<void, std::string> open_viewer_window(const std::string& url,
                                                    const std::string& title,
                                                    const ViewerCredential& credential,
                                                    std::chrono::milliseconds start_limit) {
    auto own = own_exe_path();
    if (own.empty()) return std::unexpected(std::string(std::strerror(ENOENT)));
    SpawnOptions o;
    o.program = own;
    o.args = {"--viewer", url, "--title", title};
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;  // one byte once its web view is built
    auto child = spawn_process(o);
    if (!child) return std::unexpected("couldn't open the session window: " + child.error());
    auto keep = std::make_shared<ChildProcess>(std::move(*child));
    // Reaped whenever it ends: the window lives on by itself.
    auto reap = [keep] {
        try {
            std::thread([keep] { keep->wait(); }).detach();
        } catch (const std::system_error&) {
            keep->kill_and_wait();
        }
    };
    int in = keep->take_stdin();
    if (in < 0) {
        keep->kill_and_wait();
        return std::unexpected(std::string("couldn't create a private session-ticket channel"));
    }
    std::string text = encode_viewer_credential(credential);
    std::string_view rest = text;
    std::string werr;
    while (!rest.empty()) {
        ssize_t n = ::write(in, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            werr = std::strerror(errno);
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in);
    if (!werr.empty()) {
        keep->kill_and_wait();
        return std::unexpected("couldn't pass the private session ticket: " + werr);
    }
    int out = keep->take_stdout();
    bool ready = false;
    auto deadline = Clock::now() + start_limit;
    while (out >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{out, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char c;
        ssize_t n = ::read(out, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        ready = n == 1;
        break;
    }
    if (out >= 0) ::close(out);
    if (!ready) {
        keep->kill_and_wait();
        return std::unexpected(std::string("the viewer window could not start"));
    }
    reap();
    return {};
}

json open_viewer(const Req& req, const Services& s, const ServiceSettings& settings) {
    std::string token;
    {
        std::lock_guard lock(s.session->mutex);
        token = s.session->state.token;
    }
    auto cred = authorize_viewer_session(token, req.device_id, settings);
    if (!cred) return error_reply(cred.error());
    auto opened = open_viewer_window(settings.origin + "/viewer.html?target=" + req.device_id,
                                     req.name, *cred);
    if (!opened) return error_reply(opened.error());
    return json{{"ok", true}};
}

std::expected<void, std::string> connect_from_tray(const std::string& device_id, const Services& s,
                                                   const ServiceSettings& settings) {
    std::string token;
    {
        std::lock_guard lock(s.session->mutex);
        token = s.session->state.token;
    }
    auto cred = authorize_viewer_session(token, device_id, settings);
    if (!cred) return std::unexpected(cred.error());
    return open_viewer_window(settings.origin + "/viewer.html?target=" + device_id, "Vemto", *cred);
}

std::string viewer_init_script(const std::string& origin, const ViewerCredential& c) {
    json::number_float_t expires = c.refresh_expires_at;
    json refresh = {{"deviceId", c.device_id},
                    {"expiresAt", std::isfinite(expires) ? json(expires) : json(nullptr)},
                    {"id", c.refresh_id},
                    {"token", c.refresh_token}};
    return "if(location.origin===" + json_literal(origin) +
           "){try{if(!sessionStorage.getItem('zr_viewer_ticket'))sessionStorage.setItem('zr_viewer_"
           "ticket'," +
           json_literal(c.ticket) +
           ");if(!sessionStorage.getItem('zr_viewer_refresh'))sessionStorage.setItem('zr_viewer_"
           "refresh',JSON.stringify(" +
           refresh.dump(-1, ' ', false, json::error_handler_t::replace) + "));}catch(e){}}";
}

ViewerNavigation viewer_navigation_filter(const std::string& url, const std::string& origin) {
    if (!is_server_origin(url, origin)) return ViewerNavigation::Cancel;
    std::string path;
    if (CURLU* u = curl_url()) {
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
            char* p = nullptr;
            if (curl_url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK && p) path = p;
            curl_free(p);
        }
        curl_url_cleanup(u);
    }
    if (path.ends_with("/portal.html") || path.ends_with("/index.html"))
        return ViewerNavigation::Close;
    return ViewerNavigation::Allow;
}

ViewerArgs viewer_args(const std::vector<std::string>& args) {
    ViewerArgs v;
    bool have_url = false, have_title = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--viewer" && !have_url) {
            have_url = true;
            if (i + 1 < args.size()) v.url = args[++i];
        } else if (args[i] == "--title" && !have_title) {
            have_title = true;
            if (i + 1 < args.size()) v.title = args[++i];
        }
    }
    return v;
}

std::vector<TrayMachine> parse_tray_machines(const json& machines, const std::string& local_id) {
    std::vector<TrayMachine> out;
    if (!machines.is_array()) return out;
    for (const auto& m : machines) {
        if (!m.is_object() || !m.contains("deviceId") || !m["deviceId"].is_string()) continue;
        std::string id = m["deviceId"].get<std::string>();
        if (!local_id.empty() && id == local_id) continue;
        std::string name = m.contains("name") && m["name"].is_string()
                               ? m["name"].get<std::string>()
                               : std::string("PC");
        bool online = m.contains("online") && m["online"].is_boolean() && m["online"].get<bool>();
        out.push_back({id, name, online});
    }
    return out;
}

void machine_list_thread(std::shared_ptr<SessionRecord> session, std::shared_ptr<EventProxy> proxy,
                         ServiceSettings settings) {
    for (;;) {
        std::string token;
        {
            std::lock_guard lock(session->mutex);
            token = session->state.token;
        }
        std::optional<std::vector<TrayMachine>> list;
        if (token.empty()) {
            list.emplace();  // signed out: the old account's machines go away
        } else {
            HttpExchange x{"GET", settings.origin + "/api/machines", token, std::nullopt,
                           settings.request_limit};
            auto r = http_exchange(x);
            if (r.kind != HttpOutcome::Kind::Success) session->health.record(r);
            if (r.kind == HttpOutcome::Kind::Refusal && r.status == 401) list.emplace();
            if (r.kind == HttpOutcome::Kind::Success) {
                json body = json::parse(r.body, nullptr, false);
                if (!body.is_discarded()) {
                    json machines = body.is_object() && body.contains("machines") ? body["machines"]
                                                                                  : json::array();
                    session->health.record(r, &machines);
                    list = parse_tray_machines(machines, local_device_id());
                }
            }
        }
        if (list && !proxy->post(app_event::Machines{std::move(*list)})) return;
        std::this_thread::sleep_for(MACHINE_LIST_PERIOD);
    }
}

}  // namespace vemto
