// One request to the service: JSON in and out over libcurl, certificates checked, redirects
// never followed, one overall time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vemto {

struct HttpExchange {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::string bearer;               // empty: no "authorization" header
    std::optional<std::string> body;  // sent as application/json
    std::chrono::milliseconds limit{30'000};
};

struct HttpOutcome {
    enum class Kind { Success, Refusal, Transport } kind = Kind::Transport;
    long status = 0;
    std::string body;
    std::string error;  // the client's description for Refusal and Transport
};

HttpOutcome http_exchange(const HttpExchange& request);

}  // namespace vemto
