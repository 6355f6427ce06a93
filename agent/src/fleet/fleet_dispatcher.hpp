#pragma once
// The one entry point of fleet operations: a word and its arguments in, a FleetReply out.
// Every outcome is a reply; "error" marks a refusal or failure.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace zr {

// Queries take the arguments; side effects also take the receipts folder.
using FleetQuery = std::function<json(const json& args)>;
using FleetSideEffect =
    std::function<json(const json& args, const std::filesystem::path& receipts)>;

// One fleet operation; never fails as a call: errors come back as {"error": ...}.
json run_fleet_op(const std::string& op, const json& args);

// The fifteen words the dispatcher knows, in table order.
const std::vector<std::string>& fleet_op_words();
// Operation handlers are registered by their areas at start-up; a known word without a
// handler answers as an unknown one does.
void register_fleet_query(std::string word, FleetQuery handler);
void register_fleet_side_effect(std::string word, FleetSideEffect handler);

// The service's power and update requests (not dispatcher words). Their area installs the
// handlers; until then they are refused as unknown operations.
using FleetPower = std::function<json(
    const json& args, const std::vector<std::string>& live_sessions, const std::string& action)>;
using FleetUpdate = std::function<json(const json& args)>;
void register_fleet_power(FleetPower handler);
void register_fleet_update(FleetUpdate handler);
json fleet_power(const json& args, const std::vector<std::string>& live_sessions,
                 const std::string& action);
json fleet_update(const json& args);

// The arguments of a service's request as the operation gets them: the idempotency namespace
// comes from the request's envelope alone (absent: none), never from the arguments a requester
// wrote, so no requester can move a side effect into a namespace where its key is still unused.
json fleet_request_args(json args, const std::optional<std::string>& envelope_namespace);

// Side effects that wait on other programs and may take long (a command, the desktop's
// opener, printing): callers run them apart from quick work, on a bounded pool of their own.
bool fleet_op_is_slow(std::string_view op);

// config_dir()/"side-effect-receipts"; not created here.
std::filesystem::path fleet_receipts_dir();
// USERPROFILE, else HOME, else "/"; a set but empty value counts.
std::filesystem::path fleet_home_dir();

}  // namespace zr
