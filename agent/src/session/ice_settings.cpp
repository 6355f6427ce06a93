#include "session/ice_settings.hpp"

#include "util/env.hpp"
#include "util/numbers.hpp"

namespace zr {

uint16_t ice_udp_port() {
    auto v = env_var("ZR_ICE_PORT");
    if (!v) return DEFAULT_ICE_PORT;
    return parse_port_value(*v).value_or(DEFAULT_ICE_PORT);
}

bool ice_mux_requested() {
    return env_is_one("ZR_ICE_MUX");
}

std::vector<IceServerEntry> ice_server_list(const json& value) {
    std::vector<IceServerEntry> out;
    if (!value.is_array()) return out;
    for (const auto& el : value) {
        if (!el.is_object()) continue;
        auto u = el.find("urls");
        if (u == el.end()) continue;
        IceServerEntry e;
        if (u->is_string()) {
            e.urls.push_back(u->get<std::string>());
        } else if (u->is_array()) {
            for (const auto& x : *u)
                if (x.is_string()) e.urls.push_back(x.get<std::string>());
            if (e.urls.empty()) continue;
        } else {
            continue;
        }
        auto name = el.find("username");
        if (name != el.end() && name->is_string()) e.username = name->get<std::string>();
        auto cred = el.find("credential");
        if (cred != el.end() && cred->is_string()) e.credential = cred->get<std::string>();
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace zr
