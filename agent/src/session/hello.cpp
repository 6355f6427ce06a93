#include "session/hello.hpp"

#include <cstdlib>
#include <cstring>

namespace zr {
namespace {

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!valid_utf8(s)) return std::nullopt;
    return s;
}

json build_hello(const json& capabilities, const json& features, uint32_t monitor,
                 const json& monitors) {
    json h = json::object();
    h["t"] = "hello";
    h["os"] = "windows";
    h["version"] = env_text("ZR_APP_VERSION").value_or("");
    h["protocol"] = 4;
    h["capabilities"] = capabilities;
    h["features"] = features;
    h["monitors"] = monitors.is_array() ? monitors : json::array();
    h["monitor"] = monitor;
    h["user"] = env_text("USER").value_or("");
    return h;
}

}  // namespace zr
