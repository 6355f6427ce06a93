#include "roof/netcheck.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "session/ice_settings.hpp"
#include "webrtc/ice_config.hpp"

namespace zr {

using webrtc::udp_port_busy;

void netcheck_report_to(const std::function<void(std::string_view)>& emit, uint16_t port,
                        const GatewayRoute& route) {
    std::string out = "Vemto network check\n";
    if (auto busy = udp_port_busy(port))
        out += fmt::format(
            "  udp/{}            IN USE ({}) \xE2\x80\x94 would fall back to ephemeral ports\n",
            port, *busy);
    else
        out += fmt::format("  udp/{}            available\n", port);
    emit(out);
    out.clear();

    auto m = try_port_mapping(port, route);
    if (m) {
        out += "  router port mapping  YES\n";
        if (m->external_address)
            out += fmt::format("  reachable at         {}:{}\n", m->external_address->to_string(),
                               m->external_port);
        else
            out += fmt::format(
                "  reachable at         port {} (router won't name its external address "
                "\xE2\x80\x94\n"
                "                       harmless, STUN discovers it)\n",
                m->external_port);
        out +=
            "\n  This machine can be reached directly. Sessions to it should avoid the relay\n"
            "  even from restrictive networks.\n";
    } else {
        out += "  router port mapping  no\n";
        out += fmt::format("  reason               {}\n", m.error().text());
        out +=
            "\n  Without a mapping this machine can still be reached whenever the other end\n"
            "  is on a friendly network \xE2\x80\x94 it is only the hard cases (both ends "
            "restricted)\n"
            "  that fall back to the relay.\n";
    }
    emit(out);
}

std::string netcheck_report(uint16_t port, const GatewayRoute& route) {
    std::string out;
    netcheck_report_to([&](std::string_view part) { out += part; }, port, route);
    return out;
}

int run_netcheck() {
    netcheck_report_to(
        [](std::string_view part) {
            std::fwrite(part.data(), 1, part.size(), stdout);
            std::fflush(stdout);
        },
        ice_udp_port());
    return 0;
}

}  // namespace zr
