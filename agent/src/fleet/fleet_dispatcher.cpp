#include "fleet/fleet_dispatcher.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/config.hpp"
#include "util/env.hpp"

namespace zr {
namespace {

struct Handlers {
    std::mutex mu;
    std::map<std::string, FleetQuery, std::less<>> queries;
    std::map<std::string, FleetSideEffect, std::less<>> side_effects;
    FleetPower power;
    FleetUpdate update;
};

Handlers& handlers() {
    static Handlers h;
    return h;
}

}  // namespace

const std::vector<std::string>& fleet_op_words() {
    static const std::vector<std::string> words = {"ls",       "read",   "peek",  "stats",  "ps",
                                                   "printers", "search", "write", "print",  "clip",
                                                   "open",     "exec",   "kill",  "rename", "wake"};
    return words;
}

void register_fleet_query(std::string word, FleetQuery handler) {
    std::lock_guard lk(handlers().mu);
    handlers().queries[std::move(word)] = std::move(handler);
}

void register_fleet_side_effect(std::string word, FleetSideEffect handler) {
    std::lock_guard lk(handlers().mu);
    handlers().side_effects[std::move(word)] = std::move(handler);
}

void register_fleet_power(FleetPower handler) {
    std::lock_guard lk(handlers().mu);
    handlers().power = std::move(handler);
}

void register_fleet_update(FleetUpdate handler) {
    std::lock_guard lk(handlers().mu);
    handlers().update = std::move(handler);
}

json fleet_power(const json& args, const std::vector<std::string>& live_sessions,
                 const std::string& action) {
    FleetPower h;
    {
        std::lock_guard lk(handlers().mu);
        h = handlers().power;
    }
    if (!h) return json{{"error", "unknown op 'power'"}};
    return h(args, live_sessions, action);
}

json fleet_update(const json& args) {
    FleetUpdate h;
    {
        std::lock_guard lk(handlers().mu);
        h = handlers().update;
    }
    if (!h) return json{{"error", "unknown op 'update'"}};
    return h(args);
}

json fleet_request_args(json args, const std::optional<std::string>& envelope_namespace) {
    if (!args.is_object()) return args;
    args.erase("_idempotencyNamespace");
    if (envelope_namespace) args["_idempotencyNamespace"] = *envelope_namespace;
    return args;
}

bool fleet_op_is_slow(std::string_view op) {
    return op == "exec" || op == "open" || op == "print";
}

std::filesystem::path fleet_receipts_dir() {
    return config_dir() / "side-effect-receipts";
}

std::filesystem::path fleet_home_dir() {
    if (auto v = env_var("USERPROFILE")) return *v;
    if (auto v = env_var("HOME")) return *v;
    return "/";
}

json run_fleet_op(const std::string& op, const json& args) {
    const auto& words = fleet_op_words();
    bool known = std::find(words.begin(), words.end(), op) != words.end();
    FleetQuery query;
    FleetSideEffect side_effect;
    if (known) {
        std::lock_guard lk(handlers().mu);
        if (auto it = handlers().queries.find(op); it != handlers().queries.end())
            query = it->second;
        else if (auto it2 = handlers().side_effects.find(op); it2 != handlers().side_effects.end())
            side_effect = it2->second;
    }
    if (query) return query(args);
    if (side_effect) return side_effect(args, fleet_receipts_dir());
    return json{{"error", "unknown op '" + op + "'"}};
}

}  // namespace zr
