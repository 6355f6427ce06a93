#pragma once
// The stand-in service's fleet side: the desktop app's fleet requests, carried out by the
// account's agents. Each request becomes "rpc" messages (or a "power" message) on the agents'
// signaling connections and is answered from their "rpc-result"; an offline machine, a machine
// of another account or an agent that does not answer in time gets the service's own words.
//   POST /api/power {"deviceId","action","idempotencyKey"}  the agent's "power" message; 200 {}
//   POST /api/wake {"deviceId","idempotencyKey"}    "wake" on an awake machine of the same LAN
//   GET  /api/fleet/stats                          "stats" on each online machine
//   POST /api/fleet/search {"q"}                   "search" on each online machine
//   POST /api/fleet/peek {"deviceIds"}             "peek" on each named machine
//   POST /api/fleet/throw {"to","url"}             "open" (a link, or a path in its Downloads)
//   POST /api/fleet/send {"from","to","path"}      "read" on one machine, "write" on the other
//   POST /api/disconnect {"deviceId"}              ends the machine's relayed sessions
//   GET  /api/watches, POST /api/watches           the account's alerts, kept here
// Side effects carry the app's idempotency key and the account's namespace.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/portal_side.hpp"
#include "util/json.hpp"

namespace zr::testing {

// One machine of the account as the service sees it now.
struct FleetMachine {
    std::string device_id, name;
    bool online = false;
    json net;  // the "net" of its last registration ({"lan","mac"}), or null
};

struct RpcCall;  // one "rpc" under way; the service defines it

struct RpcOutcome {
    enum Kind { answered, offline, went_away, timed_out } kind = offline;
    json data;  // the "rpc-result"'s data, when answered
};

// What the fleet side needs of the service's agent connections (called on its io thread).
class FleetLink {
  public:
    virtual ~FleetLink() = default;
    // Sends an "rpc" to the device's newest connection now; nullptr when it has none. The call
    // ends with the agent's answer, the connection's end or `limit`, whichever comes first.
    virtual std::shared_ptr<RpcCall> start_rpc(const std::string& device, const std::string& op,
                                               json args, std::chrono::milliseconds limit) = 0;
    virtual boost::asio::awaitable<RpcOutcome> finish_rpc(std::shared_ptr<RpcCall> call) = 0;
    virtual bool send_to(const std::string& device, const json& msg) = 0;
    // Ends every relayed session of the device, telling both ends; returns how many.
    virtual size_t end_sessions(const std::string& device) = 0;
};

struct FleetWatch {
    std::string id, email, device_id, kind;
    json threshold;
};

class FleetSide {
  public:
    static bool relays(const std::string& method, const std::string& path);
    // The answer to one request of the account `email`, whose machines are `machines`.
    boost::asio::awaitable<PortalAnswer> answer(PortalRequest request, std::string email,
                                                std::vector<FleetMachine> machines,
                                                FleetLink& link);
    std::vector<FleetWatch> watches() const;
    // How long an agent has to answer one rpc (tests shorten it).
    void set_rpc_limit(std::chrono::milliseconds limit);
    std::chrono::milliseconds rpc_limit() const;

  private:
    mutable std::mutex mu_;
    std::vector<FleetWatch> watches_;
    uint64_t next_watch_ = 1;
    std::chrono::milliseconds rpc_limit_{30000};
};

}  // namespace zr::testing
