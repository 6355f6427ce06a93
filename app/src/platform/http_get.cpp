#include "platform/http_get.hpp"

#include <curl/curl.h>

#include <mutex>

namespace vemto {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
    const HttpGetHooks* hooks;
    CURL* curl;
    std::optional<std::uint64_t> declared;
    bool headers_done = false;
    bool stopped = false;
    bool stalled = false;
    bool complete = false;  // the declared length has arrived
    std::uint64_t received = 0;
    std::string status_error;
    Clock::time_point last_byte;
    std::chrono::milliseconds stall_limit;
};

bool header_is(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    t->last_byte = Clock::now();
    if (line.starts_with("HTTP/")) {  // a new answer begins (after an interim one)
        t->declared.reset();
        return size * n;
    }
    if (header_is(line, "content-length")) {
        t->declared = plain_decimal(trimmed(line.substr(15)));
        return size * n;
    }
    if (line != "\r\n" && line != "\n") return size * n;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * n;
    t->headers_done = true;
    if (status >= 400) {
        t->status_error = "the server answered with status " + std::to_string(status);
        return 0;
    }
    if (t->hooks->on_headers && !t->hooks->on_headers(t->declared)) {
        t->stopped = true;
        return 0;
    }
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_byte = Clock::now();
    std::string_view chunk(data, size * n);
    // curl is told to ignore the length so that one that is not a number is no error; a plain
    // one still bounds the body.
    if (t->declared && chunk.size() >= *t->declared - t->received) {
        chunk = chunk.substr(0, *t->declared - t->received);
        t->complete = true;
    }
    t->received += chunk.size();
    if (!chunk.empty() && !t->hooks->on_chunk(chunk)) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return t->complete ? CURL_WRITEFUNC_ERROR : size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (Clock::now() - t->last_byte < t->stall_limit) return 0;
    t->stalled = true;
    return 1;
}

}  // namespace

std::optional<std::uint64_t> plain_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

HttpClient::HttpClient(std::chrono::milliseconds stall_limit) : stall_limit_(stall_limit) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
}

HttpClient::~HttpClient() {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpGetResult HttpClient::get(const std::string& url, const HttpGetHooks& hooks) {
    auto* curl = static_cast<CURL*>(handle_);
    if (!curl) return {HttpGetResult::Outcome::RequestFailed, "the HTTP client could not start"};
    Transfer t{&hooks, curl, std::nullopt, false,        false,       false,
               false,  0,    {},           Clock::now(), stall_limit_};
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    // The body then ends where the connection does.
    curl_slist* headers = curl_slist_append(nullptr, "Connection: close");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (t.stopped) return {HttpGetResult::Outcome::Stopped, {}};
    if (t.complete && t.status_error.empty()) return {};
    if (rc == CURLE_OK && t.declared && t.received < *t.declared)
        return {HttpGetResult::Outcome::ReadFailed, "the connection closed after " +
                                                        std::to_string(t.received) + " of " +
                                                        std::to_string(*t.declared) + " bytes"};
    if (rc == CURLE_OK) return {};
    std::string error;
    if (!t.status_error.empty())
        error = t.status_error;
    else if (t.stalled)
        error = "no data received for " + std::to_string(stall_limit_.count() / 1000) + " s";
    else
        error = *errbuf ? errbuf : curl_easy_strerror(rc);
    auto outcome = t.headers_done && t.status_error.empty() ? HttpGetResult::Outcome::ReadFailed
                                                            : HttpGetResult::Outcome::RequestFailed;
    return {outcome, error};
}

}  // namespace vemto
