// "wake": a Wake-on-LAN magic packet for a MAC address, to the broadcast targets of this
// machine's network.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fleet/fleet_args.hpp"
#include "fleet/network_identity.hpp"
#include "fleet/receipts.hpp"
#include "fleet/side_effects.hpp"
#include "util/os_error.hpp"

namespace zr::fleet {
namespace {

constexpr size_t MAC_HEX_DIGITS = 12;
constexpr int MAC_REPEATS = 16;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// An IPv4 address text as it is, anything else through a name look-up.
std::optional<sockaddr_in> target_address(const WakeTarget& t) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(t.port);
    if (inet_pton(AF_INET, t.address.c_str(), &sa.sin_addr) == 1) return sa;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(t.address.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return sa;
}

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

json wake_body(const json& args) {
    std::string mac = arg_text_or_empty(args, "mac");
    std::string digits = keep_hex_digits(mac);
    if (digits.size() != MAC_HEX_DIGITS) return error_reply("'" + mac + "' is not a MAC address");
    std::string packet = magic_packet(digits);

    Socket s;
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return error_reply("couldn't open a socket: " + os_error_text(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        return error_reply("couldn't open a socket: " + os_error_text(errno));
    int on = 1;
    if (::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return error_reply("couldn't enable broadcast: " + os_error_text(errno));

    WakePlan plan = wake_plan();
    int sent = 0;
    for (auto& t : plan.targets) {
        auto sa = target_address(t);
        if (!sa) continue;
        ssize_t n = ::sendto(s.fd, packet.data(), packet.size(), 0,
                             reinterpret_cast<sockaddr*>(&*sa), sizeof *sa);
        if (n == static_cast<ssize_t>(packet.size())) ++sent;
    }
    if (sent == 0) return error_reply("no magic packet could be sent");
    return json{{"from", plan.from}, {"mac", mac}, {"sent", sent}};
}

}  // namespace

std::string keep_hex_digits(std::string_view text) {
    std::string out;
    for (char c : text)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out += c;
    return out;
}

std::string magic_packet(std::string_view hex) {
    std::string mac;
    for (size_t i = 0; i + 1 < hex.size() && mac.size() < 6; i += 2)
        mac += static_cast<char>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1]));
    std::string packet(6, '\xFF');
    for (int i = 0; i < MAC_REPEATS; ++i) packet += mac;
    return packet;
}

json fleet_wake(const json& args, const fs::path& receipts) {
    return with_idempotency("wake", args, receipts, wake_body);
}

}  // namespace zr::fleet
