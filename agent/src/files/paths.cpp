#include "files/paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/env.hpp"
#include "util/os_error.hpp"

namespace zr::files {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// One code point from `s` at `i`; ill-formed input gives U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b & 0xE0) == 0xC0)
        len = 2, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0)
        len = 3, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0)
        len = 4, cp = b & 0x07, min = 0x10000;
    else {
        ++i;
        return REPLACEMENT;
    }
    if (i + len > s.size()) {
        ++i;
        return REPLACEMENT;
    }
    for (size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return REPLACEMENT;
    }
    i += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t before = i;
        if (next_code_point(s, i) == REPLACEMENT &&
            !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD"))
            return false;
    }
    return true;
}

locale_t utf8_ctype() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

struct Components {
    bool absolute = false;
    bool leading_dot = false;  // a relative path that starts with "."
    std::vector<std::string> parts;
};

Components split_components(std::string_view s) {
    Components c;
    c.absolute = !s.empty() && s.front() == '/';
    bool first = true;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        auto part = s.substr(i, j - i);
        if (part == ".") {
            if (first && !c.absolute) c.leading_dot = true;
        } else if (!part.empty()) {
            c.parts.emplace_back(part);
        }
        if (!part.empty()) first = false;
        i = j + 1;
    }
    return c;
}

bool exists_following_links(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

bool is_space(char32_t cp) {
    return iswspace_l(static_cast<wint_t>(cp), utf8_ctype()) || cp == 0x85 || cp == 0xA0;
}

std::string trim_unicode(std::string_view s) {
    std::vector<std::pair<size_t, char32_t>> cps;
    for (size_t i = 0; i < s.size();) {
        size_t at = i;
        cps.emplace_back(at, next_code_point(s, i));
    }
    size_t a = 0, b = cps.size();
    while (a < b && is_space(cps[a].second)) ++a;
    while (b > a && is_space(cps[b - 1].second)) --b;
    if (a == b) return {};
    size_t from = cps[a].first;
    size_t to = b < cps.size() ? cps[b].first : s.size();
    return std::string(s.substr(from, to - from));
}

bool starts_with_components(const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
        if (bi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *bi) return false;
    }
    return true;
}

}  // namespace

bool is_drive_prefix(std::string_view part) {
    return part.size() >= 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

Result<std::string> checked_new_name(std::string_view new_name) {
    constexpr auto NOT_ALLOWED = "that name isn't allowed";
    auto name = trim_unicode(new_name);
    if (name.empty()) return fail(NOT_ALLOWED);
    if (new_name.find_first_of("/\\") != std::string_view::npos || new_name == "." ||
        new_name == ".." || holds_nul(new_name))
        return fail(NOT_ALLOWED);
    if (name == "." || name == ".." || is_drive_prefix(name)) return fail(NOT_ALLOWED);
    return name;
}

std::string zip_entry_name(std::string_view raw) {
    std::string s = lossy_text(raw);
    // No extractor may read a name component as a separator or a drive ("C:evil").
    for (auto& c : s)
        if (c == '\\' || c == ':') c = '_';
    return s;
}

std::string lossy_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i));
    return out;
}

std::string trim_white_space(std::string_view s) {
    return trim_unicode(s);
}

fs::path home_dir() {
    for (const char* var : {"HOME", "USERPROFILE"}) {
        if (auto v = env_raw(var); v && valid_utf8(*v)) return fs::path(*v);
    }
    return fs::path(".");
}

std::optional<fs::path> safe_join(const fs::path& base, std::string_view relative) {
    if (relative.empty() || relative.front() == '/' || relative.front() == '\\')
        return std::nullopt;
    fs::path out = base;
    size_t pushed = 0;
    bool first = true;
    size_t i = 0;
    while (i <= relative.size()) {
        size_t j = relative.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = relative.size();
        auto part = relative.substr(i, j - i);
        i = j + 1;
        if (part.empty()) continue;
        if (part == ".") {
            if (first) return std::nullopt;
            continue;
        }
        first = false;
        // A NUL would cut the name at the system call: no normal name holds one.
        if (part == ".." || is_drive_prefix(part) || holds_nul(part)) return std::nullopt;
        out /= std::string(part);
        ++pushed;
    }
    if (pushed == 0 || !starts_with_components(out, base)) return std::nullopt;
    return out;
}

std::optional<fs::path> within_home(const fs::path& path) {
    std::error_code ec;
    auto home = fs::canonical(home_dir(), ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> candidate;
    auto direct = fs::canonical(path, ec);
    if (!ec) {
        candidate = direct;
    } else {
        // Walk up to the nearest ancestor that exists; the rest is kept as written.
        std::vector<fs::path> rest;
        fs::path cur = path;
        while (true) {
            auto name = cur.filename();
            auto up = cur.parent_path();
            if (name.empty()) {  // a trailing separator
                if (up == cur) break;
                cur = up;
                continue;
            }
            // Past a missing folder ".." cannot be resolved, and read as written it would
            // climb out of the home.
            if (name == "..") return std::nullopt;
            rest.push_back(name);
            if (up.empty() || up == cur) break;
            auto c = fs::canonical(up, ec);
            if (!ec) {
                fs::path joined = c;
                for (auto it = rest.rbegin(); it != rest.rend(); ++it) joined /= *it;
                candidate = joined;
                break;
            }
            cur = up;
        }
        if (!candidate) return std::nullopt;
    }
    if (!starts_with_components(*candidate, home)) return std::nullopt;
    return candidate;
}

fs::path numbered_path(const fs::path& path, unsigned n) {
    if (n == 0) return path;
    auto parent = path_parent(path).value_or(fs::path("."));
    if (parent.empty()) parent = ".";
    auto fname = fs::path(path_file_name(path).value_or(""));
    std::string stem = lossy_text(fname.stem().native());
    std::string ext = fname.has_extension() ? lossy_text(fname.extension().native()) : "";
    return parent / fmt::format("{} ({}){}", stem, n, ext);
}

fs::path unique_path(const fs::path& path) {
    if (!exists_following_links(path)) return path;
    for (unsigned n = 1; n <= MAX_NUMBERED_NAME; ++n) {
        auto p = numbered_path(path, n);
        if (!exists_following_links(p)) return p;
    }
    return path;
}

Result<OwnedFd> open_private_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("cannot create " + dir.string() + ": " + os_error_text(errno));
    OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd && errno != ELOOP && errno != ENOTDIR)
        return fail("cannot read " + dir.string() + ": " + os_error_text(errno));
    if (fd && ::fstat(fd.get(), &st) != 0)
        return fail("cannot read " + dir.string() + ": " + os_error_text(errno));
    if (!fd || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail(dir.string() + " is not a folder of this user");
    if ((st.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return fail("cannot make " + dir.string() + " private: " + os_error_text(errno));
    return fd;
}

std::string human_size(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (v >= 1024.0 && unit + 1 < std::size(UNITS)) {
        v /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", v, UNITS[unit]);
}

uint64_t max_upload_bytes() {
    auto v = env_raw("ZR_MAX_UPLOAD_BYTES");
    if (!v) return DEFAULT_MAX_UPLOAD_BYTES;
    std::string_view s(*v);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return DEFAULT_MAX_UPLOAD_BYTES;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return DEFAULT_MAX_UPLOAD_BYTES;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return DEFAULT_MAX_UPLOAD_BYTES;
        n = n * 10 + d;
    }
    return n;
}

std::string unicode_lower(std::string_view s) {
    std::vector<char32_t> cps;
    for (size_t i = 0; i < s.size();) cps.push_back(next_code_point(s, i));
    auto cased = [](char32_t c) { return iswalpha_l(static_cast<wint_t>(c), utf8_ctype()) != 0; };
    std::string out;
    out.reserve(s.size());
    for (size_t k = 0; k < cps.size(); ++k) {
        char32_t c = cps[k];
        if (c == 0x130) {  // the one unconditional full mapping that differs from the simple one
            out += "i\xCC\x87";
            continue;
        }
        if (c == 0x3A3) {  // final sigma: after a letter and not before one
            bool before = k > 0 && cased(cps[k - 1]);
            bool after = k + 1 < cps.size() && cased(cps[k + 1]);
            append_utf8(out, before && !after ? char32_t{0x3C2} : char32_t{0x3C3});
            continue;
        }
        append_utf8(out, c < 0x80 ? static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c)
                                  : static_cast<char32_t>(
                                        towlower_l(static_cast<wint_t>(c), utf8_ctype())));
    }
    return out;
}

bool listing_order(const json& a, const json& b) {
    auto dir = [](const json& e) {
        auto it = e.find("dir");
        return it != e.end() && it->is_boolean() && it->get<bool>();
    };
    bool da = dir(a), db = dir(b);
    if (da != db) return da;
    auto name = [](const json& e) {
        auto it = e.find("name");
        return it != e.end() && it->is_string() ? unicode_lower(it->get_ref<const std::string&>())
                                                : std::string();
    };
    return name(a) < name(b);  // std::string compares bytewise as unsigned char
}

std::optional<std::string> path_file_name(const fs::path& path) {
    auto c = split_components(path.native());
    if (c.parts.empty() || c.parts.back() == "..") return std::nullopt;
    return c.parts.back();
}

std::optional<fs::path> path_parent(const fs::path& path) {
    auto c = split_components(path.native());
    if (c.parts.empty()) {
        if (c.leading_dot) return fs::path();
        return std::nullopt;
    }
    std::string out = c.absolute ? "/" : (c.leading_dot ? "." : "");
    for (size_t i = 0; i + 1 < c.parts.size(); ++i) {
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out += c.parts[i];
    }
    return fs::path(out);
}

}  // namespace zr::files
