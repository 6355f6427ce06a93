#include "session/hello.hpp"

#include "util/env.hpp"

namespace zr {
json build_hello(const json& capabilities, const json& features, uint64_t monitor,
                 const json& monitors) {
    json h = json::object();
    h["t"] = "hello";
    h["os"] = "windows";
    h["version"] = app_version();
    h["protocol"] = 4;
    h["capabilities"] = capabilities;
    h["features"] = features;
    h["monitors"] = monitors.is_array() ? monitors : json::array();
    h["monitor"] = monitor;
    h["user"] = env_var("USER").value_or("");
    return h;
}

}  // namespace zr
