#include "roof/enroll.hpp"

// g++ 12 misreads the sized delete of asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/config.hpp"
#include "core/url.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace zr {
namespace {

// A stdin password line may hold 4096 bytes plus CR LF.
constexpr size_t PASSWORD_MAX = 4096;
constexpr size_t PASSWORD_READ_MAX = PASSWORD_MAX + 2;
// Connecting to the service takes longer than this only when it is unreachable.
constexpr std::chrono::seconds LOGIN_CONNECT_TIMEOUT{15};

bool has_arg(const std::vector<std::string>& args, std::string_view word) {
    for (const auto& a : args)
        if (a == word) return true;
    return false;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* out = static_cast<HttpOutcome*>(user);
    if (out->body.size() + size * n > MAX_LOGIN_REPLY_BYTES) {
        out->too_large = true;
        return 0;  // ends the transfer
    }
    out->body.append(data, size * n);
    return size * n;
}

// Built outside the coroutine: g++ 12 rejects braced JSON initialisers inside them.
json login_body(const std::string& email, const std::string& password, const std::string& name) {
    json body = json::object();
    body["email"] = email;
    body["password"] = password;
    body["name"] = name;
    if (auto guid = read_machine_guid()) body["fingerprint"] = *guid;
    return body;
}

}  // namespace

std::optional<std::string> option_value(const std::vector<std::string>& args,
                                        std::string_view option) {
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == option) {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    return std::nullopt;
}

Result<std::string> read_password(const std::vector<std::string>& args,
                                  const std::optional<std::string>& env_password, int fd) {
    if (!args.empty() && option_value(args, "--password"))
        return fail(
            "--password would show the password to every user of this machine in the process "
            "list; use --password-stdin or VEMTO_PASSWORD");
    if (!args.empty() && has_arg(args, "--password-stdin")) {
        std::string line;
        while (line.size() < PASSWORD_READ_MAX) {
            char c;
            ssize_t n = ::read(fd, &c, 1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(std::strerror(errno));
            }
            if (n == 0) break;
            line.push_back(c);
            if (c == '\n') break;
        }
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > PASSWORD_MAX)
            return fail("password from stdin exceeds the 4096-byte limit");
        if (!valid_utf8(line)) return fail("password from stdin must be UTF-8");
        if (line.empty()) return fail("password from stdin is empty");
        return line;
    }
    if (env_password && !env_password->empty()) return *env_password;
    return fail(
        "password required (--password-stdin preferred; --password or VEMTO_PASSWORD supported "
        "for compatibility)");
}

std::optional<std::string> machine_guid_from(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && ws(text.back())) text.remove_suffix(1);
    if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
    if (text.size() < 8 || text.size() > 256) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> read_machine_guid() {
    std::ifstream in("/etc/machine-id");
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return machine_guid_from(ss.str());
}

Result<std::string> signaling_url_for(std::string_view base) {
    auto sep = base.find("://");
    std::string scheme = sep == std::string_view::npos ? "" : lower_ascii(base.substr(0, sep));
    if (scheme != "https" && scheme != "http")
        return fail("the service address '" + std::string(base) +
                    "' must begin with https:// (or http:// for this machine)");
    auto url = parse_url(base);
    if (!url) return fail(url.error());
    if (scheme == "http" && !is_loopback_host(url->host))
        return fail("refusing http:// to " + url->host +
                    ": the password and the device key would cross the network unencrypted; use "
                    "https://");
    return (scheme == "https" ? "wss" : "ws") + std::string(base.substr(sep)) + "/ws";
}

HttpOutcome post_json_blocking(const std::string& url, const std::string& body,
                               std::chrono::milliseconds timeout) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpOutcome out;
    CURL* curl = curl_easy_init();
    if (!curl) {
        out.transport_error = "cannot start the HTTP client";
        return out;
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(
        curl, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(
            std::min<std::chrono::milliseconds>(timeout, LOGIN_CONNECT_TIMEOUT).count()));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl keeps its own built-in trust store; the signaling connection's OpenSSL reads
    // these variables, and one agent must trust the same services on both.
    auto ca_file = env_raw("SSL_CERT_FILE");
    if (ca_file && !ca_file->empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
    auto ca_dir = env_raw("SSL_CERT_DIR");
    if (ca_dir && !ca_dir->empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, ca_dir->c_str());
    CURLcode rc = curl_easy_perform(curl);
    if (out.too_large) {
        out.body.clear();
    } else if (rc != CURLE_OK) {
        out.transport_error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return out;
}

namespace {

struct Prepared {
    std::string base;
    std::string signaling_url;
    std::string name;
    std::string url;
    std::string body;
};

// Steps up to the request: the inputs in their order, the address checks, the body.
Result<Prepared> prepare_enrollment(const std::vector<std::string>& args) {
    std::string server = option_value(args, "--server")
                             .or_else([] { return env_var("VEMTO_SERVER"); })
                             .value_or(DEFAULT_SERVICE_URL);
    auto email = option_value(args, "--email").or_else([] { return env_var("VEMTO_EMAIL"); });
    if (!email) return fail("email required (--email or VEMTO_EMAIL)");
    auto password = read_password(args, env_var("VEMTO_PASSWORD"), STDIN_FILENO);
    if (!password) return fail(password.error());
    auto name_opt = option_value(args, "--name").or_else([] { return env_var("VEMTO_NAME"); });
    Prepared p;
    p.name = name_opt ? *name_opt : machine_name();
    p.base = server;
    while (!p.base.empty() && p.base.back() == '/') p.base.pop_back();
    // Checked before anything is sent: the password must not travel in the clear.
    auto signaling_url = signaling_url_for(p.base);
    if (!signaling_url) return fail(signaling_url.error());
    p.signaling_url = *signaling_url;
    p.url = p.base + "/api/app/login";
    p.body = to_compact(login_body(*email, *password, p.name));
    return p;
}

Result<> finish_enrollment(const Prepared& p, const HttpOutcome& outcome) {
    if (outcome.too_large)
        return fail("the login reply from " + p.base + " is larger than " +
                    std::to_string(MAX_LOGIN_REPLY_BYTES) + " bytes");
    if (!outcome.transport_error.empty())
        return fail("could not reach " + p.base + ": " + outcome.transport_error);
    if (outcome.status >= 400)
        return fail("login failed (HTTP " + std::to_string(outcome.status) +
                    ") — check the email/password and server URL");
    auto reply = parse_json(outcome.body);
    if (!reply) return fail(reply.error());
    auto field = [&](const char* key) -> std::optional<std::string> {
        if (reply->is_object() && reply->contains(key) && (*reply)[key].is_string())
            return (*reply)[key].get<std::string>();
        return std::nullopt;
    };
    auto device_id = field("deviceId");
    if (!device_id) return fail("no deviceId in server response");
    auto key = field("key");
    if (!key) return fail("no key in server response");
    if (auto saved = save_agent_config(AgentConfig{p.signaling_url, *device_id, *key, p.name});
        !saved)
        return fail(saved.error());
    std::printf("Enrolled '%s'. This machine is now available for unattended access.\n",
                p.name.c_str());
    std::fflush(stdout);
    return {};
}

}  // namespace

boost::asio::awaitable<Result<>> run_enroll(std::vector<std::string> args) {
    auto prepared = prepare_enrollment(args);
    if (!prepared) co_return fail(prepared.error());
    auto url = prepared->url;
    auto body = prepared->body;
    auto post = [url, body] { return post_json_blocking(url, body); };
    HttpOutcome outcome = co_await run_blocking(post);
    co_return finish_enrollment(*prepared, outcome);
}

}  // namespace zr
