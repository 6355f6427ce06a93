// The page's account commands: status, sign-in and sign-out, and the service requests that act
// on the account's machines (hosts, remove, power, fleet), plus autostart.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "services/workers.hpp"

namespace vemto {

// Where requests go and how long each may take.
struct ServiceSettings {
    std::string origin;
    // The service sets no limit of its own for these: one that never answers must not hold the
    // request worker for ever.
    std::chrono::milliseconds request_limit{30'000};
    std::chrono::milliseconds fleet_limit{45'000};   // the fleet's own limit
    std::chrono::milliseconds enroll_limit{60'000};  // the enroll child, login included
};
// The built-in origin and limits; test builds take VEMTO_TEST_REQUEST_LIMIT_MS.
ServiceSettings default_service_settings();

inline constexpr const char* EXPIRED = "your session expired \u2014 sign in again";

// "windows:{op}:{unix nanoseconds}:{pid}:{counter}", the counter process-wide from 0.
std::string new_idempotency_key(std::string_view op);

// agent.json's "device_id" when it is a text, else empty.
std::string local_device_id();
// The machines without this PC: by device id; without one, nothing is left out.
nlohmann::json filter_hosts(const nlohmann::json& machines, const std::string& local_id);

nlohmann::json status_command(const Services& s);
nlohmann::json sign_in(const Req& req, const Services& s, const ServiceSettings& settings);
nlohmann::json sign_out(const Services& s);
nlohmann::json hosts_command(const Services& s, const ServiceSettings& settings);
nlohmann::json remove_host(const Req& req, const Services& s, const ServiceSettings& settings);
nlohmann::json power_host(const Req& req, const Services& s, const ServiceSettings& settings);
nlohmann::json fleet_command(const Req& req, const Services& s, const ServiceSettings& settings);

// Autostart: an XDG autostart entry whose Exec names this program.
std::filesystem::path autostart_entry_path();
// The Exec value for `program`: the path in double quotes, escaped for a desktop entry; empty
// when the path cannot be written there (empty, relative, a control character).
std::string desktop_exec_value(const std::string& program);
bool query_autostart(const std::filesystem::path& own);
std::expected<void, std::string> set_autostart(bool on, const std::filesystem::path& own);
nlohmann::json set_autostart_command(const Req& req);

}  // namespace vemto
