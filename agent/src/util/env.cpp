#include "util/env.hpp"

#include <cstdlib>

namespace zr {

bool valid_utf8(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    if (!valid_utf8(s)) return std::nullopt;
    return s;
}

std::optional<std::string> env_raw(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool env_present(const char* name) {
    return std::getenv(name) != nullptr;
}

bool env_is_one(const char* name) {
    auto v = env_var(name);
    return v && *v == "1";
}

namespace {
std::string non_empty_or_blank(const char* name) {
    auto v = env_var(name);
    return v ? *v : std::string();
}
}  // namespace

std::string app_version() {
    return non_empty_or_blank("ZR_APP_VERSION");
}

std::string app_build() {
    return non_empty_or_blank("ZR_APP_BUILD");
}

std::string machine_name() {
    auto v = env_var("COMPUTERNAME");
    if (!v) v = env_var("HOSTNAME");
    if (!v || v->empty()) return "My PC";
    return *v;
}

}  // namespace zr
