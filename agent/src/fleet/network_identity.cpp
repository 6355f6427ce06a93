#include "fleet/network_identity.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

namespace zr {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The interface's first IPv4 address and the prefix length of its netmask.
std::pair<std::string, unsigned> first_ipv4(const std::string& iface) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::pair<std::string, unsigned> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || iface != a->ifa_name) continue;
        char buf[INET_ADDRSTRLEN] = {};
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
            out.first = buf;
            if (a->ifa_netmask)
                out.second = static_cast<unsigned>(__builtin_popcount(
                    reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
            break;
        }
    }
    freeifaddrs(list);
    return out;
}

std::mutex g_plan_mu;
std::function<WakePlan()> g_plan_source;

}  // namespace

std::optional<std::string> default_route_interface(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string line;
    std::getline(in, line);  // header
    std::optional<std::string> best;
    unsigned long best_metric = std::numeric_limits<unsigned long>::max();
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> cols;
        for (std::string c; f >> c;) cols.push_back(c);
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (cols.size() < 8 || cols[1] != "00000000" || cols[7] != "00000000") continue;
        unsigned long flags = std::strtoul(cols[3].c_str(), nullptr, 16);
        if (!(flags & 0x1)) continue;  // RTF_UP
        unsigned long metric = std::strtoul(cols[6].c_str(), nullptr, 10);
        if (!best || metric < best_metric) {
            best = cols[0];
            best_metric = metric;
        }
    }
    return best;
}

std::string normalise_mac(std::string_view mac) {
    std::string out = trim(mac);
    for (auto& c : out) {
        if (c == '-') c = ':';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string lan_prefix(std::string_view ipv4) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        auto dot = ipv4.find('.', start);
        parts.push_back(ipv4.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 4) return {};
    return std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]);
}

NetIdentityRaw network_identity() {
    auto iface = default_route_interface(read_text("/proc/net/route"));
    if (!iface) return {};
    auto [ipv4, prefix] = first_ipv4(*iface);
    return {normalise_mac(read_text("/sys/class/net/" + *iface + "/address")), ipv4, prefix};
}

WakePlan wake_plan_for(const NetIdentityRaw& id) {
    constexpr uint16_t PORTS[] = {9, 7};
    WakePlan plan{id.ipv4, {}};
    for (auto port : PORTS) plan.targets.push_back({"255.255.255.255", port});
    in_addr addr{};
    if (id.ipv4.empty() || inet_pton(AF_INET, id.ipv4.c_str(), &addr) != 1 || id.prefix_len > 32)
        return plan;
    uint32_t host_bits = id.prefix_len == 0
                             ? 0xFFFFFFFFu
                             : (id.prefix_len == 32 ? 0u : 0xFFFFFFFFu >> id.prefix_len);
    in_addr directed{htonl(ntohl(addr.s_addr) | host_bits)};
    char buf[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &directed, buf, sizeof buf)) return plan;
    if (std::string(buf) == "255.255.255.255") return plan;
    for (auto port : PORTS) plan.targets.push_back({buf, port});
    return plan;
}

WakePlan wake_plan() {
    std::function<WakePlan()> source;
    {
        std::lock_guard lk(g_plan_mu);
        source = g_plan_source;
    }
    return source ? source() : wake_plan_for(network_identity());
}

void set_wake_plan_source(std::function<WakePlan()> source) {
    std::lock_guard lk(g_plan_mu);
    g_plan_source = std::move(source);
}

json network_identity_json() {
    auto id = network_identity();
    return json{{"lan", lan_prefix(id.ipv4)}, {"mac", id.mac}};
}

}  // namespace zr
