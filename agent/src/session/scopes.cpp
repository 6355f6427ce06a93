#include "session/scopes.hpp"

#include <algorithm>
#include <cctype>

namespace zr::mayday {

ScopeList access_scopes(Access a) {
    if (a == Access::view) return {"view"};
    return {"view", "control"};
}

bool scope_allowed(const std::string& word, Access access) {
    return word == "view" || (word == "control" && access == Access::control);
}

std::optional<ScopeList> parse_scopes(const std::optional<json>& value) {
    if (!value || !value->is_array()) return std::nullopt;
    ScopeList list;
    for (auto& e : *value) {
        if (!e.is_string()) return std::nullopt;
        list.push_back(e.get<std::string>());
    }
    if (list == ScopeList{"view"} || list == ScopeList{"view", "control"}) return list;
    return std::nullopt;
}

bool scopes_match_access(const std::optional<json>& value, Access access) {
    auto list = parse_scopes(value);
    return list && *list == access_scopes(access);
}

bool same_scopes(const std::optional<json>& first, const std::optional<json>& second,
                 Access access) {
    auto a = parse_scopes(first);
    auto b = parse_scopes(second);
    if (!a || !b || *a != *b) return false;
    return std::all_of(b->begin(), b->end(), [&](auto& w) { return scope_allowed(w, access); });
}

bool has_control_scope(const ScopeList& scopes) {
    return std::find(scopes.begin(), scopes.end(), "control") != scopes.end();
}

std::optional<uint64_t> find_display_index(uint64_t fallback,
                                           const std::optional<std::string>& display_id,
                                           const std::vector<std::string>& stable_ids) {
    if (!display_id) return fallback;
    const std::string& id = *display_id;
    if (id.empty() || id.size() > 128) return std::nullopt;
    for (unsigned char c : id)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != ':' && c != '_' && c != '~')
            return std::nullopt;
    for (size_t i = 0; i < stable_ids.size(); ++i)
        if (stable_ids[i] == id) return i;
    return std::nullopt;
}

}  // namespace zr::mayday
