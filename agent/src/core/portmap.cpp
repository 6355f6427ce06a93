#include "core/portmap.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "util/env.hpp"
#include "util/logging.hpp"
#include "util/runtime.hpp"
#include "util/thread_name.hpp"

namespace zr {
namespace {

constexpr const char* LOG = "zr_agent::portmap";
constexpr auto PORTMAP_PAUSE = std::chrono::seconds(1800);  // renew well within the 2-hour lease

namespace ip = boost::asio::ip;

// Runs a blocking UPnP call on its own thread and gives up waiting after `limit`; a call that
// overruns finishes on its own and its result is dropped.
template <typename T, typename F>
std::optional<T> bounded(std::chrono::milliseconds limit, F f) {
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    std::thread([p, f = std::move(f)]() mutable {
        name_this_thread("zr-upnp");
        p->set_value(f());
    }).detach();
    if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return fut.get();
}

struct Igd {
    UPNPUrls urls{};
    IGDdatas data{};
    bool filled = false;
    ~Igd() {
        if (filled) FreeUPNPUrls(&urls);
    }
};

struct Discovery {
    std::shared_ptr<Igd> igd;
    std::string error;  // empty with igd set; "" and no igd: nobody answered
};

Discovery discover(const std::optional<std::string>& root_url, int timeout_ms) {
    auto igd = std::make_shared<Igd>();
    char lan[64] = {0};
    if (root_url) {
        if (UPNP_GetIGDFromUrl(root_url->c_str(), &igd->urls, &igd->data, lan, sizeof lan) != 1)
            return {nullptr, "the gateway's description could not be read"};
        igd->filled = true;
        if (!igd->urls.controlURL || !*igd->data.first.servicetype)
            return {nullptr, "the gateway offers no WAN IP connection service"};
        return {igd, ""};
    }
    int err = 0;
    UPNPDev* devs = upnpDiscover(timeout_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
    if (!devs) {
        if (err == UPNPDISCOVER_SUCCESS) return {nullptr, ""};
        return {nullptr, fmt::format("UPnP discovery error {}", err)};
    }
    int r = UPNP_GetValidIGD(devs, &igd->urls, &igd->data, lan, sizeof lan);
    freeUPNPDevlist(devs);
    if (r == 0) return {nullptr, "no Internet Gateway Device among the devices that answered"};
    igd->filled = true;
    return {igd, ""};
}

}  // namespace

std::optional<ip::address_v4> local_ipv4_probe() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<ip::address_v4> out;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    auto try_connect = [&](const char* addr, uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(ip::make_address_v4(addr).to_uint());
        return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    };
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        (try_connect("192.168.1.1", 9) || try_connect("8.8.8.8", 53))) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            local.sin_family == AF_INET) {
            ip::address_v4 a(ntohl(local.sin_addr.s_addr));
            if (a.to_bytes()[0] != 127) out = a;
        }
    }
    ::close(fd);
    return out;
}

bool is_private_address(const ip::address& a) {
    if (a.is_v4()) {
        uint32_t v = a.to_v4().to_uint();
        auto in = [v](uint32_t net, int bits) {
            return (v >> (32 - bits)) == (net >> (32 - bits));
        };
        return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
               in(0xA9FE0000, 16) || in(0x64400000, 10);
    }
    auto v6 = a.to_v6();
    if (v6.is_loopback()) return true;
    return (v6.to_bytes()[0] & 0xFE) == 0xFC;
}

Result<PortMapping> try_port_mapping(uint16_t port, const GatewayRoute& route) {
    auto lan = route.lan_probe ? route.lan_probe() : local_ipv4_probe();
    if (!lan) return fail("could not work out this machine's LAN address");

    auto found = bounded<Discovery>(
        route.discovery_timeout,
        [url = route.root_description_url, ms = static_cast<int>(route.discovery_timeout.count())] {
            return discover(url, ms);
        });
    if (!found || (!found->igd && found->error.empty()))
        return fail("no router answered the UPnP discovery within 4s");
    if (!found->igd) return fail("router discovery failed: " + found->error);
    auto igd = found->igd;

    auto ext = bounded<std::optional<ip::address>>(route.external_timeout, [igd] {
        char text[40] = {0};
        if (UPNP_GetExternalIPAddress(igd->urls.controlURL, igd->data.first.servicetype, text) !=
                UPNPCOMMAND_SUCCESS ||
            !*text)
            return std::optional<ip::address>();
        boost::system::error_code ec;
        auto a = ip::make_address(text, ec);
        return ec ? std::optional<ip::address>() : std::optional<ip::address>(a);
    });
    std::optional<ip::address> external = ext ? *ext : std::nullopt;

    if (external && is_private_address(*external))
        return fail(
            "router's own address is " + external->to_string() +
            ", which is itself private \xE2\x80\x94 this connection is behind carrier-grade "
            "NAT, so a port mapping on it would not be reachable from outside");

    auto mapped = bounded<int>(route.mapping_timeout, [igd, port, lan = lan->to_string()] {
        std::string p = std::to_string(port);
        std::string lease = std::to_string(PORTMAP_LEASE_SECS);
        return UPNP_AddPortMapping(igd->urls.controlURL, igd->data.first.servicetype, p.c_str(),
                                   p.c_str(), lan.c_str(), std::string(PORTMAP_DESCRIPTION).c_str(),
                                   "UDP", nullptr, lease.c_str());
    });
    if (!mapped) return fail("router did not answer the mapping request");
    if (*mapped != UPNPCOMMAND_SUCCESS) {
        const char* why = strupnperror(*mapped);
        return fail(std::string("router refused the mapping: ") +
                    (why ? std::string(why) : fmt::format("error {}", *mapped)));
    }
    return PortMapping{port, port, external};
}

std::string external_address_text(const PortMapping& m) {
    return m.external_address ? m.external_address->to_string() : "<router won't say>";
}

boost::asio::awaitable<void> portmap_task(uint16_t port, GatewayRoute route,
                                          std::chrono::milliseconds pause,
                                          std::optional<unsigned> rounds) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (unsigned n = 0; !rounds || n < *rounds; ++n) {
        // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
        auto attempt = [port, route] { return try_port_mapping(port, route); };
        auto r = co_await run_blocking(std::move(attempt));
        if (r) {
            ZR_INFO(LOG, "portmap: {}:{} -> local :{} (lease {}s)", external_address_text(*r),
                    r->external_port, r->local_port, PORTMAP_LEASE_SECS);
        } else {
            ZR_DEBUG(LOG, "portmap: {}", r.error().text());
            ZR_DEBUG(LOG, "portmap: no mapping (no gateway, or UPnP is off)");
        }
        if (rounds && n + 1 == *rounds) break;
        boost::asio::steady_timer t(ex, pause);
        co_await t.async_wait(boost::asio::use_awaitable);
    }
}

void start_portmap(uint16_t port) {
    // Any text value turns it off, the empty one included; a value that is not text counts as
    // unset.
    if (env_var("ZR_NO_PORTMAP")) {
        ZR_INFO(LOG, "portmap: disabled by ZR_NO_PORTMAP");
        return;
    }
    auto* rt = Runtime::current();
    if (!rt) return;
    boost::asio::co_spawn(rt->io(), portmap_task(port, {}, PORTMAP_PAUSE), boost::asio::detached);
}

}  // namespace zr
