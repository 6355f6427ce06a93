#pragma once
// "netcheck": can viewers reach this PC directly? Port test and one mapping attempt.
#include <cstdint>
#include <string>

#include "core/portmap.hpp"

namespace zr {

// The whole report for `port`, as printed.
std::string netcheck_report(uint16_t port, const GatewayRoute& route = {});

// The command: port from ZR_ICE_PORT, report on standard output; returns the exit status.
int run_netcheck();

}  // namespace zr
