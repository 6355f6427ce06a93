#pragma once
// JSON helpers. nlohmann::json keeps object keys sorted, which is the wire rule for
// every message the agent builds.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zr {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact text, keys sorted, non-ASCII kept as UTF-8; invalid UTF-8 replaced.
std::string to_compact(const json& v);

// to_compact for a line of standard output: DEL, the C1 controls and the line and paragraph
// separators, which JSON carries raw but a line reader may take for a break or a control, are
// written as \u escapes (still the same JSON value).
std::string to_line_json(const json& v);

// Indented print used by "fleet": two blanks per level, "{}" and "[]" for empties.
std::string to_indented(const json& v);

// Parses one JSON value; the error carries the reader's message.
Result<json> parse_json(std::string_view text);

}  // namespace zr
