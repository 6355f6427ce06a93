#pragma once
// The scopes of a support invitation ("view", "control") and the display a session request
// names: checked by the session dispatch and by the support invitation alike.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zr::mayday {

enum class Access { view, control };

using ScopeList = std::vector<std::string>;

ScopeList access_scopes(Access a);
// "view" always; "control" only under control access.
bool scope_allowed(const std::string& word, Access access);
// Exactly ["view"] or ["view","control"]; anything else is nullopt.
std::optional<ScopeList> parse_scopes(const std::optional<json>& value);
bool scopes_match_access(const std::optional<json>& value, Access access);
bool same_scopes(const std::optional<json>& first, const std::optional<json>& second,
                 Access access);
bool has_control_scope(const ScopeList& scopes);
std::optional<uint64_t> find_display_index(uint64_t fallback,
                                           const std::optional<std::string>& display_id,
                                           const std::vector<std::string>& stable_ids);

}  // namespace zr::mayday
