#include "session/ice_settings.hpp"

#include "session/hello.hpp"

namespace zr {

std::optional<uint16_t> parse_port_text(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

uint16_t ice_udp_port() {
    auto v = env_text("ZR_ICE_PORT");
    if (!v) return DEFAULT_ICE_PORT;
    return parse_port_text(*v).value_or(DEFAULT_ICE_PORT);
}

bool ice_mux_requested() { return env_text("ZR_ICE_MUX") == std::optional<std::string>("1"); }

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
