#pragma once
// "netcheck": can viewers reach this PC directly? Port test and one mapping attempt.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/portmap.hpp"

namespace zr {

// The report for `port`, handed to `emit` as it is learned: the header and the port line come
// before the router attempt, which may take seconds.
void netcheck_report_to(const std::function<void(std::string_view)>& emit, uint16_t port,
                        const GatewayRoute& route = {});
// The whole report for `port`, as printed.
std::string netcheck_report(uint16_t port, const GatewayRoute& route = {});

// The command: port from ZR_ICE_PORT, report on standard output; returns the exit status.
int run_netcheck();

}  // namespace zr
