#include "webrtc/ice_config.hpp"

#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace zr::webrtc {
namespace {

// The fixed ICE ports held by live peer connections of this process.
std::mutex g_ports_mu;
std::set<uint16_t> g_ports_held;

std::string uri_escape(const std::string& s) {
    gchar* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
    std::string r = e;
    g_free(e);
    return r;
}

}  // namespace

std::optional<std::string> udp_port_busy(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string(std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    std::optional<std::string> busy;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) busy = std::strerror(errno);
    ::close(fd);
    return busy;
}

std::optional<uint16_t> claim_port(std::optional<uint16_t> want) {
    if (!want || *want == 0) return std::nullopt;
    std::lock_guard lk(g_ports_mu);
    if (g_ports_held.count(*want) || udp_port_busy(*want)) return std::nullopt;
    g_ports_held.insert(*want);
    return want;
}

void release_port(uint16_t port) {
    std::lock_guard lk(g_ports_mu);
    g_ports_held.erase(port);
}

std::optional<std::string> to_gst_ice_url(const std::string& url, const IceServer& s,
                                          bool& is_turn) {
    auto colon = url.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string scheme = url.substr(0, colon);
    for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string rest = url.substr(colon + 1);
    while (rest.starts_with("/")) rest.erase(0, 1);
    if (rest.empty()) return std::nullopt;
    if (scheme == "stun" || scheme == "stuns") {
        is_turn = false;
        auto q = rest.find('?');
        if (q != std::string::npos) rest.resize(q);
        return "stun://" + rest;
    }
    if (scheme == "turn" || scheme == "turns") {
        is_turn = true;
        return scheme + "://" + uri_escape(s.username) + ":" + uri_escape(s.credential) + "@" +
               rest;
    }
    return std::nullopt;
}

}  // namespace zr::webrtc
