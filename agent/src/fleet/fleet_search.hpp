#pragma once
// The "search" query: files whose names contain a text, breadth first from the home folder,
// bounded by hits, entries looked at and time. Hidden names, a few bulky folders and the
// agent's protected places are never entered.
#include <chrono>
#include <cstdint>
#include <functional>

#include "util/json.hpp"

namespace zr::fleet {

inline constexpr uint64_t SEARCH_DEFAULT_LIMIT = 40;
inline constexpr uint64_t SEARCH_MAX_LIMIT = 100;
inline constexpr uint64_t SEARCH_MAX_SCANNED = 200'000;
inline constexpr auto SEARCH_BUDGET = std::chrono::seconds(6);

json fleet_search(const json& args);

// The walk's bounds and clock; fleet_search uses the ones above and the steady clock. Both
// bounds hold inside a folder too, so one huge folder cannot carry a search past them.
struct SearchBounds {
    uint64_t max_scanned = SEARCH_MAX_SCANNED;
    std::chrono::steady_clock::duration budget = SEARCH_BUDGET;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};
json fleet_search_within(const json& args, const SearchBounds& bounds);

}  // namespace zr::fleet
