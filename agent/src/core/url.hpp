#pragma once
// The little URL reading the agent needs for its service addresses.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zr {

struct Url {
    std::string scheme;     // lower case
    std::string host;       // without the brackets of an IPv6 literal
    uint16_t port = 0;      // the scheme's default when the URL names none
    std::string target;     // path and query, "/" when empty
    std::string authority;  // host[:port] as written, for the Host header
};

// Reads "scheme://host[:port][/path...]". The scheme is matched without regard to case.
Result<Url> parse_url(std::string_view text);

// localhost, 127.0.0.0/8 and ::1: the hosts a secret may reach without TLS.
bool is_loopback_host(std::string_view host);

}  // namespace zr
