#include "base/build_settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vemto {
namespace {

bool is_loopback_host(std::string host) {
    std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host == "localhost" || host == "[::1]") return true;
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

bool is_acceptable_origin(std::string_view origin) {
    auto sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    std::string scheme(origin.substr(0, sep));
    std::string_view authority = origin.substr(sep + 3);
    if (authority.empty() || authority.find_first_of("/?#@ \\") != std::string_view::npos)
        return false;
    std::string host(authority);
    if (host.front() == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    if (scheme == "https") return !host.empty();
    return scheme == "http" && is_loopback_host(host);
}

std::string service_origin() {
#ifdef VEMTO_TEST_HOOKS
    if (const char* o = std::getenv("VEMTO_TEST_ORIGIN"); o && is_acceptable_origin(o)) return o;
#endif
    return VEMTO_SERVICE_ORIGIN;
}

}  // namespace vemto
