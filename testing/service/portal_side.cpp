#include "service/portal_side.hpp"

#include <random>

#include "service/fleet_side.hpp"

namespace zr::testing {
namespace {

std::string hex_token(size_t bytes) {
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lk(mu);
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        auto b = static_cast<unsigned>(gen() & 0xff);
        out.push_back("0123456789abcdef"[b >> 4]);
        out.push_back("0123456789abcdef"[b & 15]);
    }
    return out;
}

PortalAnswer json_answer(int status, const json& body) {
    return {status, body.dump(), "application/json", {}, {}};
}
PortalAnswer error_answer(int status, const std::string& error) {
    return json_answer(status, json{{"error", error}});
}
PortalAnswer page(std::string html) {
    return {200, std::move(html), "text/html; charset=utf-8", {}, {}};
}

// Reports the session storage it finds, then follows its query: "own=set" or "own=empty" first
// stores its own ticket value and reloads; "go=URL" navigates there, "open=URL" calls
// window.open and reports again with "opened"; otherwise, unless "stay=1", it moves on to the
// stand-in's viewer for the target.
constexpr const char* VIEWER_REPORT_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Vemto viewer</title></head>
<body><p id="state">starting</p>
<script>
(async () => {
  const q = new URLSearchParams(location.search);
  const own = q.get('own');
  if (own && !sessionStorage.getItem('zr_test_reloaded')) {
    sessionStorage.setItem('zr_test_reloaded', '1');
    sessionStorage.setItem('zr_viewer_ticket', own === 'set' ? 'page-own-ticket' : '');
    location.reload();
    return;
  }
  const report = {
    target: q.get('target'), href: location.href,
    ticket: sessionStorage.getItem('zr_viewer_ticket'),
    refresh: sessionStorage.getItem('zr_viewer_refresh'),
  };
  try {
    await fetch('/api/test/viewer-report', { method: 'POST', body: JSON.stringify(report) });
  } catch (e) { /* nothing to report to */ }
  document.getElementById('state').textContent = 'reported';
  if (q.get('go')) { location.href = q.get('go'); return; }
  if (q.get('open')) {
    const w = window.open(q.get('open'));
    // A refused window is either never made or closed at once.
    await new Promise((ok) => setTimeout(ok, 1000));
    report.opened = w !== null && w !== undefined && !w.closed;
    await fetch('/api/test/viewer-report', { method: 'POST', body: JSON.stringify(report) }).catch(() => {});
    return;
  }
  if (q.get('stay') !== '1') location.replace('/viewer.html?device=' + encodeURIComponent(q.get('target') || '') + '&leave=portal');
})();
</script></body></html>)HTML";

constexpr const char* PORTAL_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Vemto portal</title></head>
<body><h1>Vemto portal</h1><p>Your computers are listed in the desktop app.</p></body></html>)HTML";

// The helper's side of Quick Support: /connect/qr#v=1&t=TOKEN (the invitation's QR link) or
// /connect?code=123456 (or the form) asks the PC's owner for approval, waits for the answer and
// then joins the invitation's session in the viewer page. window.helperState tells tests where
// it stands.
constexpr const char* CONNECT_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Vemto — help someone</title>
<style>body{font:16px sans-serif;margin:24px;background:#222;color:#ddd}input,button{font-size:16px}
#state{margin-top:16px}</style></head>
<body><h1>Help someone</h1>
<form id="form"><label>Their six-digit code <input id="code" inputmode="numeric" maxlength="6" size="8"
autocomplete="off"></label> <button id="go">Connect</button></form>
<p id="state"></p>
<script>
const state = window.helperState = { phase: 'idle', message: '' };
const $ = (id) => document.getElementById(id);
function say(phase, message) { state.phase = phase; state.message = message; $('state').textContent = message; }
async function join(what) {
  say('asking', 'Asking the person you\'re helping to let you in…');
  let r, body;
  try {
    r = await fetch('/api/support/join', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(what) });
    body = await r.json();
  } catch (e) { return say('error', 'Can\'t reach the Vemto service. Check your connection and try again.'); }
  if (!r.ok) return say('refused', body.error || 'That didn\'t work. Try again.');
  state.requestId = body.requestId;
  say('waiting', 'Waiting for the person you\'re helping to allow you in…');
  for (;;) {
    await new Promise((ok) => setTimeout(ok, 500));
    let s;
    try { s = await (await fetch('/api/support/status?requestId=' + encodeURIComponent(body.requestId))).json(); }
    catch (e) { continue; }
    if (s.state === 'allowed') {
      state.scopes = s.scopes;
      say('allowed', s.scopes.includes('control') ? 'Allowed to see and control the PC. Connecting…' : 'Allowed to see the PC. Connecting…');
      location.replace('/viewer.html?device=' + encodeURIComponent(body.deviceId) + '&helper=1' +
        (query.get('leave') === 'portal' ? '&leave=portal' : ''));
      return;
    }
    if (s.state === 'declined') return say('declined', 'The person you\'re helping declined.');
    if (s.state === 'expired') return say('expired', 'Nobody answered in time. Ask them to try again.');
  }
}
$('form').onsubmit = (e) => {
  e.preventDefault();
  const code = $('code').value.trim();
  if (!/^[0-9]{6}$/.test(code)) return say('refused', 'The code is six digits.');
  join({ code });
};
const hash = new URLSearchParams(location.hash.slice(1));
const query = new URLSearchParams(location.search);
if (location.pathname === '/connect/qr' && hash.get('t')) { $('form').hidden = true; join({ scanToken: hash.get('t') }); }
else if (query.get('code')) { $('code').value = query.get('code'); join({ code: query.get('code') }); }
</script></body></html>)HTML";

bool is_six_digits(const std::string& s) {
    if (s.size() != 6) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string query_value(const std::string& query, const std::string& key) {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        auto part = query.substr(pos, end - pos);
        if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
        pos = end + 1;
    }
    return "";
}

}  // namespace

void PortalSide::add_machine(const std::string& email, const std::string& device_id,
                             const std::string& name, json extra) {
    std::lock_guard lk(mu_);
    machines_.push_back({email, device_id, name, std::move(extra)});
}

void PortalSide::enrolled(const std::string& email, const std::string& device_id,
                          const std::string& name) {
    std::lock_guard lk(mu_);
    machines_.push_back({email, device_id, name, json::object()});
}

void PortalSide::script(const std::string& method, const std::string& path, PortalAnswer answer) {
    std::lock_guard lk(mu_);
    scripts_[{method, path}] = std::move(answer);
}

void PortalSide::clear_scripts() {
    std::lock_guard lk(mu_);
    scripts_.clear();
}

std::vector<PortalRequest> PortalSide::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<json> PortalSide::viewer_reports() const {
    std::lock_guard lk(mu_);
    return reports_;
}

std::optional<json> PortalSide::wait_viewer_report(std::chrono::milliseconds timeout,
                                                   size_t from) const {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return reports_.size() > from; })) return std::nullopt;
    return reports_[from];
}

std::vector<std::pair<std::string, std::string>> PortalSide::machines_of(
    const std::string& email) const {
    std::lock_guard lk(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : machines_)
        if (m.email == email) out.emplace_back(m.device_id, m.name);
    return out;
}

std::string PortalSide::token_for(const std::string& email) const {
    std::lock_guard lk(mu_);
    auto it = tokens_.find(email);
    return it == tokens_.end() ? "" : it->second;
}

bool PortalSide::handles(const std::string& method, const std::string& path,
                         const std::string& query) {
    (void)method;
    if (path.rfind("/api/", 0) == 0) return path.rfind("/api/app/", 0) != 0;
    if (path == "/portal.html" || path == "/connect" || path == "/connect/qr") return true;
    return path == "/viewer.html" && !query_value(query, "target").empty();
}

PortalAnswer PortalSide::answer(
    const PortalRequest& request,
    const std::function<bool(const std::string&, const std::string&)>& password_ok,
    const std::set<std::string>& online) {
    std::string email;
    {
        std::lock_guard lk(mu_);
        requests_.push_back(request);
        if (auto it = scripts_.find({request.method, request.path}); it != scripts_.end())
            return it->second;
        if (request.path == "/api/test/viewer-reports") return json_answer(200, json(reports_));
        if (request.path == "/api/test/viewer-report") {
            reports_.push_back(json::parse(request.body, nullptr, false));
            cv_.notify_all();
            return json_answer(200, json::object());
        }
    }
    if (request.path == "/portal.html") return page(PORTAL_PAGE);
    if (request.path == "/connect" || request.path == "/connect/qr") return page(CONNECT_PAGE);
    if (request.path == "/viewer.html") return page(VIEWER_REPORT_PAGE);
    if (request.path == "/api/login") {
        if (request.method != "POST") return error_answer(405, "method not allowed");
        json b = json::parse(request.body, nullptr, false);
        if (!b.is_object() || !b.contains("email") || !b["email"].is_string() ||
            !b.contains("password") || !b["password"].is_string())
            return error_answer(400, "bad request");
        email = b["email"].get<std::string>();
        if (!password_ok(email, b["password"].get<std::string>()))
            return error_answer(401, "invalid email or password");
        std::lock_guard lk(mu_);
        auto& token = tokens_[email];
        if (token.empty()) token = "tok-" + hex_token(16);
        return json_answer(200, json{{"token", token}});
    }
    auto auth = request.headers.find("authorization");
    {
        std::lock_guard lk(mu_);
        for (const auto& [e, t] : tokens_)
            if (auth != request.headers.end() && auth->second == "Bearer " + t) email = e;
    }
    if (email.empty()) return error_answer(401, "unauthorized");
    return api(request, email, online);
}

PortalAnswer PortalSide::api(const PortalRequest& r, const std::string& email,
                             const std::set<std::string>& online) {
    json body = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
    auto text = [&](const char* key) {
        return body.is_object() && body.contains(key) && body[key].is_string()
                   ? body[key].get<std::string>()
                   : std::string();
    };
    std::lock_guard lk(mu_);
    auto mine = [&](const std::string& id) {
        for (const auto& m : machines_)
            if (m.email == email && m.device_id == id) return true;
        return false;
    };
    const std::string route = r.method + " " + r.path;
    if (FleetSide::relays(r.method, r.path)) {
        PortalAnswer relayed;
        relayed.relay_account = email;
        return relayed;
    }
    if (route == "GET /api/machines") {
        json list = json::array();
        for (const auto& m : machines_) {
            if (m.email != email) continue;
            json entry = {{"deviceId", m.device_id},
                          {"online", online.count(m.device_id) > 0},
                          {"name", m.name}};
            if (m.extra.is_object())
                for (const auto& [k, v] : m.extra.items()) entry[k] = v;
            list.push_back(entry);
        }
        return json_answer(200, json{{"machines", list}});
    }
    if (!body.is_object()) return error_answer(400, "bad request");
    if (route == "POST /api/remove") {
        if (!mine(text("deviceId"))) return error_answer(403, "not your machine");
        std::erase_if(machines_, [&](const Machine& m) {
            return m.email == email && m.device_id == text("deviceId");
        });
        return json_answer(200, json::object());
    }
    if (route == "POST /api/viewer-ticket") {
        auto id = text("deviceId");
        if (!mine(id) && !is_six_digits(id)) return error_answer(403, "not your machine");
        return json_answer(200, json{{"ticket", "vt-" + hex_token(12)},
                                     {"deviceId", id},
                                     {"refreshId", "rid-" + hex_token(6)},
                                     {"refreshToken", "rtk-" + hex_token(12)},
                                     {"refreshExpiresAt", 1893456000000.0}});
    }
    if (route == "POST /api/rename") {
        // The name is the account's: the machine's own agent keeps the name it enrolled with.
        if (!mine(text("deviceId"))) return error_answer(403, "That isn't one of your computers.");
        auto name = text("name");
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
            name.pop_back();
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
            name.erase(name.begin());
        if (name.empty()) return error_answer(400, "Give the computer a name.");
        for (auto& m : machines_)
            if (m.email == email && m.device_id == text("deviceId")) m.name = name;
        return json_answer(200, json{{"name", name}});
    }
    return error_answer(404, "not found");
}

}  // namespace zr::testing
