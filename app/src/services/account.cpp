#include "services/account.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/build_settings.hpp"
#include "platform/credential_store.hpp"
#include "platform/folders.hpp"
#include "platform/service_http.hpp"
#include "services/agent_slot.hpp"
#include "services/mayday_run.hpp"

namespace vemto {
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* ENROLL_REMOVED =
    "This PC was removed from your Vemto account. Sign in again to add it back.";
constexpr const char* CANT_REACH =
    "Can\u2019t reach the Vemto service \u2014 check your connection.";
constexpr const char* WRONG_PASSWORD = "Wrong e-mail or password.";

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string copy_token(const Services& s) {
    std::lock_guard lock(s.session->mutex);
    return s.session->state.token;
}

HttpOutcome call(const ServiceSettings& settings, const char* method, const std::string& path,
                 const std::string& token, const std::optional<json>& body,
                 std::chrono::milliseconds limit) {
    HttpExchange x;
    x.method = method;
    x.url = settings.origin + path;
    x.bearer = token;
    if (body) x.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    x.limit = limit;
    return http_exchange(x);
}

std::expected<json, std::string> read_json(const std::string& body) {
    try {
        return json::parse(body);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Replaces each byte that is not part of valid UTF-8 with U+FFFD.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 1;
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0xc0) len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        if (i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

std::string trim(std::string s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.back())) s.pop_back();
    std::size_t k = 0;
    while (k < s.size() && blank(s[k])) ++k;
    return s.substr(k);
}

struct EnrollRun {
    int status = -1;
    std::string err;
};

// Writes the whole text; SIGPIPE from a child that is already gone stays with this thread.
bool write_all_quietly(int fd, std::string_view text, std::string& error) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool ok = true;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            ok = false;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// The enroll child: the password on its input, its output and errors read to their ends within
// the limit.
std::expected<EnrollRun, std::string> run_enroll(const fs::path& exe, const Req& req,
                                                 const ServiceSettings& settings) {
    SpawnOptions o;
    o.program = exe;
    o.args = {"enroll",  "--server", settings.origin, "--email",
              req.email, "--name",   req.name,        "--password-stdin"};
    // The agent would take a server or password from these over its arguments.
    o.env_drop_prefixes = {"VEMTO_"};
    o.in = o.out = o.err = Stdio::Pipe;
    auto child = spawn_process(o);
    if (!child) return std::unexpected("couldn't run zr-agent: " + child.error());
    int in = child->take_stdin();
    std::string werr;
    if (in < 0) werr = "couldn't create private password channel";
    bool written = in >= 0 && write_all_quietly(in, req.password + "\n", werr);
    if (in >= 0) ::close(in);
    if (!written) {
        child->kill_and_wait();
        return std::unexpected("couldn't run zr-agent: " + werr);
    }
    int fds[2] = {child->take_stdout(), child->take_stderr()};
    EnrollRun run;
    auto deadline = Clock::now() + settings.enroll_limit;
    bool timed_out = false;
    while (fds[0] >= 0 || fds[1] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        int r = ::poll(p, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k] < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[k], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[k]);
                fds[k] = -1;
            } else if (k == 1) {
                run.err.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    if (timed_out) {
        child->kill_and_wait();
        return std::unexpected(std::string("couldn't run zr-agent: it did not finish within ") +
                               std::to_string((settings.enroll_limit.count() + 999) / 1000) +
                               " seconds");
    }
    run.status = child->wait();
    return run;
}

// The token of a login, or the login's own sentence why there is none.
std::expected<std::string, std::string> login(const Req& req, const ServiceSettings& settings) {
    auto r = call(settings, "POST", "/api/login", "",
                  json{{"email", req.email}, {"password", req.password}}, settings.request_limit);
    if (r.kind == HttpOutcome::Kind::Transport) {
        std::fprintf(stderr, "Vemto: signing in: %s\n", r.error.c_str());
        return std::unexpected(std::string("the Vemto service can\u2019t be reached right now"));
    }
    auto body = read_json(r.body);
    if (r.kind == HttpOutcome::Kind::Refusal) {
        if (body && body->is_object() && body->contains("error") && (*body)["error"].is_string())
            return std::unexpected((*body)["error"].get<std::string>());
        return std::unexpected(r.error);
    }
    if (!body) return std::unexpected("the server's reply was unreadable: " + body.error());
    if (!body->is_object() || !body->contains("token") || !(*body)["token"].is_string() ||
        (*body)["token"].get<std::string>().empty())
        return std::unexpected(std::string("the server sent no session token"));
    return (*body)["token"].get<std::string>();
}

std::string health_word(const ServiceHealth& h) {
    switch (h.reach.load()) {
        case ServiceHealth::Reached:
            return "ok";
        case ServiceHealth::Unreachable:
            return "unreachable";
        default:
            return "";
    }
}

std::string listed_word(const ServiceHealth& h) {
    switch (h.listed.load()) {
        case ServiceHealth::Absent:
            return "absent";
        case ServiceHealth::ListedOnline:
            return "online";
        case ServiceHealth::ListedOffline:
            return "offline";
        default:
            return "";
    }
}

json build_status(const Services& s) {
    // Lock order: the session, then the slot.
    std::lock_guard session_lock(s.session->mutex);
    std::lock_guard slot_lock(s.agent->mutex);
    const AppState& st = s.session->state;
    auto identity = read_agent_identity();
    bool enroll_required = s.agent->enroll_required->load();
    return json{{"agentRunning", agent_child_running(*s.agent) && !enroll_required},
                {"autostart", query_autostart(own_exe_path())},
                {"email", st.email},
                {"enrolled", identity.has_value() && !enroll_required},
                {"error", enroll_required ? ENROLL_REMOVED : ""},
                {"machineName", identity ? *identity : st.machine_name},
                {"signedIn", !st.email.empty() && !st.token.empty()},
                {"version", APP_VERSION},
                // What the app's own calls learnt: This PC never claims more than that.
                {"service", health_word(s.session->health)},
                {"listed", listed_word(s.session->health)}};
}

bool stop_agent_for_enroll(const Services& s) {
    std::lock_guard lock(s.agent->mutex);
    bool was = agent_child_running(*s.agent);
    stop_child(*s.agent);
    return was;
}

void restart_agent(const Services& s) {
    std::lock_guard lock(s.agent->mutex);
    (void)start_unattended_agent(*s.agent);  // as at start-up, an error leaves it stopped
}

// The agent's reason in the user's words; its own text stays on standard error.
std::string enroll_failure_words(const std::string& err) {
    if (err.empty()) return "sign-in failed \u2014 check the email and password";
    std::fprintf(stderr, "Vemto: enrollment failed: %s\n", err.c_str());
    if (err.find("login failed (HTTP 401)") != std::string::npos ||
        err.find("login failed (HTTP 403)") != std::string::npos)
        return WRONG_PASSWORD;
    if (err.find("could not reach ") != std::string::npos) return CANT_REACH;
    if (err.starts_with("Error: ")) return err.substr(7);
    return err;
}

bool starts_like_a_switch(const std::string& v) {
    return !v.empty() && v.front() == '-';
}

// A failed call in the user's words; the client's own description goes to standard error.
json service_trouble(const HttpOutcome& r, std::string_view what) {
    std::fprintf(stderr, "Vemto: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 r.error.c_str());
    if (r.kind == HttpOutcome::Kind::Transport) return error_reply(CANT_REACH);
    return error_reply("The Vemto service couldn\u2019t do that just now (status " +
                       std::to_string(r.status) + ") \u2014 try again in a moment.");
}

}  // namespace

void ServiceHealth::record(const HttpOutcome& r, const json* machines) {
    reach = r.kind == HttpOutcome::Kind::Transport ? Unreachable : Reached;
    if (!machines || !machines->is_array()) return;
    std::string self = local_device_id();
    if (self.empty()) return;
    int found = Absent;
    for (const auto& m : *machines)
        if (m.is_object() && m.value("deviceId", json()) == self)
            found = m.value("online", json()) == true ? ListedOnline : ListedOffline;
    listed = found;
}

ServiceSettings default_service_settings() {
    ServiceSettings s;
    s.origin = service_origin();
#ifdef VEMTO_TEST_HOOKS
    if (const char* v = std::getenv("VEMTO_TEST_REQUEST_LIMIT_MS"); v && *v) {
        auto ms = std::chrono::milliseconds(std::strtoul(v, nullptr, 10));
        s.request_limit = s.fleet_limit = s.enroll_limit = ms;
    }
#endif
    return s;
}

std::string new_idempotency_key(std::string_view op) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t n = counter.fetch_add(1);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    if (ns < 0) ns = 0;
    return "windows:" + std::string(op) + ":" + std::to_string(ns) + ":" +
           std::to_string(::getpid()) + ":" + std::to_string(n);
}

std::string local_device_id() {
    auto text = read_file(agent_json_path());
    if (!text) return "";
    json v = json::parse(*text, nullptr, false);
    if (!v.is_object()) return "";
    auto id = v.find("device_id");
    return id != v.end() && id->is_string() ? id->get<std::string>() : "";
}

json filter_hosts(const json& machines, const std::string& local_id) {
    json out = json::array();
    if (!machines.is_array()) return out;
    for (const auto& m : machines) {
        bool self = !local_id.empty() && m.is_object() && m.contains("deviceId") &&
                    m["deviceId"].is_string() && m["deviceId"].get<std::string>() == local_id;
        if (!self) out.push_back(m);
    }
    return out;
}

json status_command(const Services& s) {
    return json{{"ok", true}, {"status", build_status(s)}};
}

json sign_in(const Req& req, const Services& s, const ServiceSettings& settings) {
    {
        std::lock_guard lock(s.mayday->mutex);
        if (s.mayday->child_is_running())
            return error_reply(
                "stop Quick Support before signing in or changing this PC's enrollment");
    }
    if (starts_like_a_switch(req.email))
        return error_reply("an email address can't begin with \u201c-\u201d");
    if (starts_like_a_switch(req.name))
        return error_reply("a computer name can't begin with \u201c-\u201d");
    auto exe = agent_exe_path();
    if (!exe) return error_reply("couldn't run zr-agent: it is not in the app's folder");

    // The running agent would stay on its old key: it starts again once enrollment is over.
    bool was_running = stop_agent_for_enroll(s);
    auto run = run_enroll(*exe, req, settings);
    if (!run || run->status != 0) {
        if (was_running) restart_agent(s);
        if (!run) return error_reply(run.error());
        std::string err = trim(lossy_utf8(run->err));
        return error_reply(enroll_failure_words(err));
    }

    auto token = login(req, settings);
    if (s.store) (void)s.store->remove();
    if (token) {
        auto stored = s.store ? store_account_session(*s.store, *token)
                              : std::unexpected(std::string("there is no credential store"));
        if (!stored) {
            {
                std::lock_guard lock(s.session->mutex);
                s.session->state.token.clear();
                save_app_json(s.session->state);
            }
            // Unattended access is not started on a session the app could not keep safe.
            return error_reply("signed in, but couldn't protect the account session: " +
                               stored.error());
        }
    }
    {
        std::lock_guard lock(s.session->mutex);
        s.session->state.email = req.email;
        s.session->state.machine_name = req.name;
        s.session->state.token = token ? *token : "";
        save_app_json(s.session->state);
    }
    {
        std::lock_guard lock(s.agent->mutex);
        if (auto started = start_unattended_agent(*s.agent); !started)
            return error_reply(started.error());
    }
    if (!token) return error_reply("this PC was enrolled, but sign-in failed: " + token.error());
    return json{{"ok", true}, {"status", build_status(s)}};
}

json sign_out(const Services& s) {
    bool stopping = false;
    {
        std::lock_guard lock(s.mayday->mutex);
        s.mayday->cancel_unattended_resume();
        if (s.mayday->child_is_running() && !s.mayday->stop_confirmed()) {
            auto r = s.mayday->revoke_mayday(false);
            if (!r)
                return error_reply(
                    "couldn't safely stop Quick Support, so you were not signed out: " + r.error());
            stopping = true;
        }
    }
    {
        std::lock_guard lock(s.agent->mutex);
        stop_child(*s.agent);
    }
    if (s.store) (void)s.store->remove();
    s.session->health.forget();
    std::lock_guard lock(s.session->mutex);
    s.session->state = AppState{};
    save_app_json(s.session->state);
    return json{{"maydayStopping", stopping}, {"ok", true}};
}

json hosts_command(const Services& s, const ServiceSettings& settings) {
    std::string token = copy_token(s);
    if (token.empty()) return error_reply("sign in again to list your machines");
    auto r = call(settings, "GET", "/api/machines", token, std::nullopt, settings.request_limit);
    if (r.kind == HttpOutcome::Kind::Refusal && r.status == 401) return error_reply(EXPIRED);
    if (r.kind != HttpOutcome::Kind::Success) {
        s.session->health.record(r);
        return service_trouble(r, "listing the machines");
    }
    auto body = read_json(r.body);
    if (!body) return error_reply("bad response: " + body.error());
    json machines =
        body->is_object() && body->contains("machines") ? (*body)["machines"] : json::array();
    s.session->health.record(r, &machines);
    return json{{"machines", filter_hosts(machines, local_device_id())}, {"ok", true}};
}

json remove_host(const Req& req, const Services& s, const ServiceSettings& settings) {
    std::string token = copy_token(s);
    if (token.empty()) return error_reply("sign in again to change your machines");
    auto r = call(settings, "POST", "/api/remove", token, json{{"deviceId", req.device_id}},
                  settings.request_limit);
    s.session->health.record(r);
    if (r.kind == HttpOutcome::Kind::Success) return json{{"ok", true}};
    if (r.kind == HttpOutcome::Kind::Refusal && r.status == 401) return error_reply(EXPIRED);
    if (r.kind == HttpOutcome::Kind::Refusal && r.status == 403)
        return error_reply("that isn't one of your machines");
    return service_trouble(r, "removing a machine");
}

json power_host(const Req& req, const Services& s, const ServiceSettings& settings) {
    std::string token = copy_token(s);
    if (token.empty()) return error_reply("sign in again to change your machines");
    json body{{"action", req.action},
              {"deviceId", req.device_id},
              {"idempotencyKey", new_idempotency_key("power")}};
    auto r = call(settings, "POST", "/api/power", token, body, settings.request_limit);
    s.session->health.record(r);
    if (r.kind == HttpOutcome::Kind::Success) return json{{"ok", true}};
    if (r.kind == HttpOutcome::Kind::Refusal && r.status == 401) return error_reply(EXPIRED);
    if (r.kind == HttpOutcome::Kind::Refusal && r.status == 409)
        return error_reply("that machine is offline");
    if (r.kind == HttpOutcome::Kind::Refusal && r.status == 403)
        return error_reply("that isn't one of your machines");
    return service_trouble(r, "sending a power action");
}

json fleet_command(const Req& req, const Services& s, const ServiceSettings& settings) {
    struct Op {
        const char* name;
        const char* method;
        const char* path;
        bool keyed;
    };
    static constexpr Op OPS[] = {
        {"wake", "POST", "/api/wake", true},
        {"rename", "POST", "/api/rename", false},
        {"stats", "GET", "/api/fleet/stats", false},
        {"search", "POST", "/api/fleet/search", false},
        {"peek", "POST", "/api/fleet/peek", false},
        {"throw", "POST", "/api/fleet/throw", true},
        {"send", "POST", "/api/fleet/send", true},
        {"watches", "GET", "/api/watches", false},
        {"watch", "POST", "/api/watches", false},
        {"disconnect", "POST", "/api/disconnect", false},
    };
    const Op* op = nullptr;
    for (const auto& o : OPS)
        if (req.op == o.name) op = &o;
    if (!op) return error_reply("unknown fleet op: " + req.op);
    json body = req.body;
    if (op->keyed && body.is_object() && !body.contains("idempotencyKey"))
        body["idempotencyKey"] = new_idempotency_key(op->name);
    std::string token = copy_token(s);
    if (token.empty()) return error_reply("sign in again to use this");
    bool get = std::strcmp(op->method, "GET") == 0;
    auto r = call(settings, op->method, op->path, token,
                  get ? std::nullopt : std::optional<json>(body), settings.fleet_limit);
    s.session->health.record(r);
    if (r.kind == HttpOutcome::Kind::Transport) return service_trouble(r, "a fleet request");
    if (r.kind == HttpOutcome::Kind::Refusal) {
        if (r.status == 401) return error_reply(EXPIRED);
        auto err = read_json(r.body);
        if (err && err->is_object() && err->contains("error") && (*err)["error"].is_string())
            return error_reply((*err)["error"].get<std::string>());
        return error_reply("request failed (" + std::to_string(r.status) + ")");
    }
    auto reply = read_json(r.body);
    if (!reply) return error_reply("bad response: " + reply.error());
    // The worker puts the request id on objects only: anything else would reach the page
    // without one and never be matched.
    if (!reply->is_object()) return error_reply("bad response: not a JSON object");
    return *reply;
}

fs::path autostart_entry_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base =
        xdg && *xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : home_dir() / ".config";
    return base / "autostart" / "Vemto.desktop";
}

std::string desktop_exec_value(const std::string& program) {
    if (program.empty() || program.front() != '/') return "";
    std::string quoted = "\"";
    for (unsigned char c : program) {
        if (c < 0x20 || c == 0x7f) return "";
        // Inside quotes these four are escaped with a backslash; the entry's own string rule then
        // doubles every backslash. A "%" would start a field code.
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '\\') quoted += "\\\\\\";
        if (c == '%') quoted += '%';
        quoted += static_cast<char>(c);
    }
    return quoted + "\"";
}

bool query_autostart(const fs::path& own) {
    std::string exec = desktop_exec_value(own.string());
    if (exec.empty()) return false;
    auto text = read_file(autostart_entry_path());
    if (!text) return false;
    bool names_us = false, hidden = false;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + pos, end - pos);
        if (line == "Exec=" + exec) names_us = true;
        if (line == "Hidden=true") hidden = true;
        pos = end + 1;
    }
    return names_us && !hidden;
}

std::expected<void, std::string> set_autostart(bool on, const fs::path& own) {
    fs::path entry = autostart_entry_path();
    std::error_code ec;
    if (!on) {
        fs::remove(entry, ec);
        if (ec) return std::unexpected("couldn't remove the autostart entry: " + ec.message());
        return {};
    }
    std::string exec = desktop_exec_value(own.string());
    if (exec.empty()) return std::unexpected(std::string("couldn't find the app's own path"));
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return std::unexpected("couldn't create the autostart folder: " + ec.message());
    std::string text = "[Desktop Entry]\nType=Application\nName=Vemto\nExec=" + exec +
                       "\nX-GNOME-Autostart-enabled=true\n";
    fs::path tmp = entry;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return std::unexpected(std::string("couldn't write the autostart entry"));
    }
    fs::rename(tmp, entry, ec);
    if (ec) return std::unexpected("couldn't write the autostart entry: " + ec.message());
    return {};
}

json set_autostart_command(const Req& req) {
    fs::path own = own_exe_path();
    if (auto r = set_autostart(req.on, own); !r) return error_reply(r.error());
    return json{{"autostart", query_autostart(own)}, {"ok", true}};
}

}  // namespace vemto
