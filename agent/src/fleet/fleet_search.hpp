#pragma once
// The "search" query: files whose names contain a text, breadth first from the home folder,
// bounded by hits, entries looked at and time. Hidden names, a few bulky folders and the
// agent's protected places are never entered.
#include <chrono>
#include <cstdint>

#include "util/json.hpp"

namespace zr::fleet {

inline constexpr uint64_t SEARCH_DEFAULT_LIMIT = 40;
inline constexpr uint64_t SEARCH_MAX_LIMIT = 100;
inline constexpr uint64_t SEARCH_MAX_SCANNED = 200'000;
inline constexpr auto SEARCH_BUDGET = std::chrono::seconds(6);

json fleet_search(const json& args);

}  // namespace zr::fleet
