#pragma once
// Enrollment: sign in at the service, receive the device id and key, write agent.json.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zr {

// Used when neither "--server" nor VEMTO_SERVER names the service.
inline constexpr const char* DEFAULT_SERVICE_URL = "https://connect.vemto.example";

// The element after the first exact match of `option`; nullopt when absent or last.
std::optional<std::string> option_value(const std::vector<std::string>& args,
                                        std::string_view option);

// The password from "--password-stdin" (one line of `fd`) or the environment. "--password" with
// a value is refused: it would show the password in the process list.
Result<std::string> read_password(const std::vector<std::string>& args,
                                  const std::optional<std::string>& env_password, int fd);

// The machine's identity from the text of /etc/machine-id: 8 to 256 bytes after trimming.
std::optional<std::string> machine_guid_from(std::string_view text);
std::optional<std::string> read_machine_guid();

// The signaling URL for a service address without trailing slashes: a leading https or http
// scheme (any case) becomes wss or ws, then "/ws" is appended. Plain http only to loopback.
Result<std::string> signaling_url_for(std::string_view base);

// What the HTTP client got back.
struct HttpOutcome {
    long status = 0;  // 0 when no answer came
    std::string body;
    std::string transport_error;  // set when no answer came
    bool too_large = false;       // the reply passed MAX_LOGIN_REPLY_BYTES and was left
};

// Largest login reply read: the real one is a few hundred bytes.
inline constexpr size_t MAX_LOGIN_REPLY_BYTES = 1024 * 1024;

// Time limit for the login request: the desktop app waits on enrollment.
inline constexpr std::chrono::seconds LOGIN_TIMEOUT{30};

// One POST with content-type application/json. No redirects are followed.
HttpOutcome post_json_blocking(const std::string& url, const std::string& body,
                               std::chrono::milliseconds timeout = LOGIN_TIMEOUT);

// Enrollment ("enroll"): the whole argument list, element 0 included.
boost::asio::awaitable<Result<>> run_enroll(std::vector<std::string> args);

}  // namespace zr
