#include "util/json.hpp"

namespace zr {

std::string to_compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string to_indented(const json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }

Result<json> parse_json(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace zr
