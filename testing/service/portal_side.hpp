#pragma once
// The stand-in service's account side, as the desktop app uses it:
//   POST /api/login {"email","password"} -> 200 {"token"} (one token per account), 401
//   every other /api/ path below needs "authorization: Bearer TOKEN", else 401 {"error"}
//   GET  /api/machines            {"machines":[{"deviceId","name","online", extra...}]}
//   POST /api/remove {"deviceId"} 200 {}, 403 for a machine of another account
//   POST /api/power {"action","deviceId","idempotencyKey"}  200 {}, 403, 409 when offline
//   POST /api/viewer-ticket {"deviceId"}  a viewer credential (a six-digit code passes too)
//   POST /api/rename {"deviceId","name"}  200 {"name"}: the machine's name in the account
//   power and the fleet paths: handed to the fleet side (relay_account set)
// A scripted answer (status, body, delay) replaces any of them. Every request here is recorded
// with its headers.
// Pages: /portal.html, /connect, and /viewer.html?target=ID, which posts the session storage it
// finds to /api/test/viewer-report, then does what its query says; GET /api/test/viewer-reports
// lists the reports (for tests that run the service as a program).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zr::testing {

struct PortalAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // before the answer is written
    // Set when the fleet side answers instead (see fleet_side.hpp): the account asking.
    std::optional<std::string> relay_account{};
};

struct PortalRequest {
    std::string method, path, query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class PortalSide {
  public:
    // --- set up by tests
    void add_machine(const std::string& email, const std::string& device_id,
                     const std::string& name, json extra = json::object());
    void script(const std::string& method, const std::string& path, PortalAnswer answer);
    void clear_scripts();
    std::vector<PortalRequest> requests() const;
    std::vector<json> viewer_reports() const;
    std::optional<json> wait_viewer_report(std::chrono::milliseconds timeout,
                                           size_t from = 0) const;
    std::string token_for(const std::string& email) const;  // "" before a login
    // The account's machines, in the order they joined: device id and name.
    std::vector<std::pair<std::string, std::string>> machines_of(const std::string& email) const;

    // --- called by the service
    // Whether the service hands this request here (the query is left out of `path`).
    static bool handles(const std::string& method, const std::string& path,
                        const std::string& query);
    // A device enrolled by an account's login.
    void enrolled(const std::string& email, const std::string& device_id, const std::string& name);
    PortalAnswer answer(
        const PortalRequest& request,
        const std::function<bool(const std::string&, const std::string&)>& password_ok,
        const std::set<std::string>& online);

  private:
    struct Machine {
        std::string email, device_id, name;
        json extra;
    };
    PortalAnswer api(const PortalRequest& request, const std::string& email,
                     const std::set<std::string>& online);
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Machine> machines_;
    std::map<std::string, std::string> tokens_;  // email -> token
    std::map<std::pair<std::string, std::string>, PortalAnswer> scripts_;
    std::vector<PortalRequest> requests_;
    std::vector<json> reports_;
};

}  // namespace zr::testing
