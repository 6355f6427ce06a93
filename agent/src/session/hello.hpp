#pragma once
// The hello, the first message a viewer gets on "control", and the shape shared by all
// messages to the viewer (compact JSON, keys sorted).
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace zr {

// Builds the hello object (the `HelloMessage`, as JSON). `capabilities` holds the eight grants as
// booleans, `features` the agent's feature object, `monitors` the hello display list. USER and
// the app's version are read at each call.
json build_hello(const json& capabilities, const json& features, uint64_t monitor,
                 const json& monitors);

}  // namespace zr
