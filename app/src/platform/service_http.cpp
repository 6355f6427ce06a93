#include "platform/service_http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace vemto {
namespace {

constexpr std::size_t MAX_REPLY_BYTES = 32u
                                        << 20;  // a fleet peek of many machines stays well below

struct Sink {
    std::string body;
    bool too_big = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    if (s->body.size() + size * n > MAX_REPLY_BYTES) {
        s->too_big = true;
        return 0;
    }
    s->body.append(data, size * n);
    return size * n;
}

}  // namespace

HttpOutcome http_exchange(const HttpExchange& request) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpOutcome out;
    CURL* curl = curl_easy_init();
    if (!curl) {
        out.error = "the HTTP client could not start";
        return out;
    }
    Sink sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    if (!request.bearer.empty())
        headers = curl_slist_append(headers, ("authorization: Bearer " + request.bearer).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (request.method == "POST") {
        headers = curl_slist_append(headers, "content-type: application/json");
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        const std::string& b = request.body ? *request.body : std::string();
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(b.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, b.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        out.kind = HttpOutcome::Kind::Transport;
        out.error = sink.too_big ? "the reply is larger than 32 MiB"
                    : errbuf[0]  ? errbuf
                                 : curl_easy_strerror(rc);
        return out;
    }
    out.body = std::move(sink.body);
    if (out.status >= 400) {
        out.kind = HttpOutcome::Kind::Refusal;
        out.error = "the server answered with status " + std::to_string(out.status);
    } else {
        out.kind = HttpOutcome::Kind::Success;
    }
    return out;
}

}  // namespace vemto
