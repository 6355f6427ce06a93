#include "services/update_verify.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/build_settings.hpp"

namespace vemto {
namespace {
using nlohmann::json;

const char* const NOT_SIGNED = "this update was not signed by Vemto; refusing to run it";

std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(std::string(a)) == ascii_lower(std::string(b));
}

// One JSON value with nothing but white space around it; a key given twice anywhere fails.
json parse_strict(std::string_view text) {
    std::vector<std::vector<std::string>> keys;
    json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
        if (ev == json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (ev == json::parse_event_t::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (ev == json::parse_event_t::key && !keys.empty()) {
            auto k = parsed.get<std::string>();
            for (const auto& seen : keys.back())
                if (seen == k) throw std::runtime_error("duplicate field `" + k + "`");
            keys.back().push_back(std::move(k));
        }
        return true;
    };
    return json::parse(text.begin(), text.end(), cb);
}

std::string reader_error(const std::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes its texts with "[json.exception.xxx.nnn] ".
    if (what.starts_with("[json.exception.")) {
        if (auto sp = what.find("] "); sp != std::string::npos) what.erase(0, sp + 2);
    }
    return what;
}

struct Field {
    const char* name;
    bool optional;
};

// The record's fields in declaration order (nullptr for an absent optional one), from the object
// or the array form.
template <std::size_t N>
std::array<const json*, N> fields_of(const json& v, const std::array<Field, N>& decl,
                                     const char* record) {
    std::array<const json*, N> out{};
    if (v.is_array()) {
        if (v.size() != N)
            throw std::runtime_error(std::string("invalid length ") + std::to_string(v.size()) +
                                     ", expected " + std::to_string(N) + " elements for " + record);
        for (std::size_t i = 0; i < N; ++i)
            out[i] = v[i].is_null() && decl[i].optional ? nullptr : &v[i];
        return out;
    }
    if (!v.is_object()) throw std::runtime_error(std::string("invalid type: expected ") + record);
    for (std::size_t i = 0; i < N; ++i) {
        auto it = v.find(decl[i].name);
        if (it == v.end()) {
            if (!decl[i].optional)
                throw std::runtime_error(std::string("missing field `") + decl[i].name + "`");
            continue;
        }
        out[i] = it->is_null() && decl[i].optional ? nullptr : &*it;
    }
    return out;
}

std::uint64_t unsigned_field(const json* v, const char* name, std::uint64_t max) {
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max)
        throw std::runtime_error(
            std::string("invalid value for `") + name + "`: expected " +
            (max == 255 ? "an integer 0 to 255" : "an unsigned 64-bit integer"));
    return v->get<std::uint64_t>();
}

std::string text_field(const json* v, const char* name) {
    if (!v->is_string())
        throw std::runtime_error(std::string("invalid type for `") + name + "`: expected a string");
    return v->get<std::string>();
}

std::optional<std::string> optional_text(const json* v, const char* name) {
    if (!v) return std::nullopt;
    return text_field(v, name);
}

// WHATWG treats these segments as "." and "..".
std::string dot_segment(std::string_view seg) {
    std::string s = ascii_lower(std::string(seg));
    if (s == "%2e") return ".";
    if (s == ".%2e" || s == "%2e." || s == "%2e%2e") return "..";
    return std::string(seg);
}

// What a browser does to a link before it parses it: outer C0 controls and blanks go, tabs and
// line breaks inside vanish, "\" is "/" for https, and percent-encoded dot
// segments count as dots.
std::string browser_clean(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string s;
    for (char c : raw) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        s.push_back(c == '\\' ? '/' : c);
    }
    auto end = s.find_first_of("?#");
    std::string head = s.substr(0, end), tail = end == std::string::npos ? "" : s.substr(end);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        auto slash = head.find('/', start);
        out += dot_segment(std::string_view(head).substr(start, slash - start));
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out + tail;
}

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

Url parse_url(const std::string& text) {
    Url u(curl_url(), curl_url_cleanup);
    if (u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) u.reset();
    return u;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s = out;
    curl_free(out);
    return s;
}

}  // namespace

// A key that does not parse, or one of small order, fails the build: there is no fallback key.
#ifdef VEMTO_UPDATE_PUBLIC_KEY
constexpr std::optional<UpdateKey> BUILT_IN_KEY = parse_update_key(VEMTO_UPDATE_PUBLIC_KEY);
static_assert(BUILT_IN_KEY.has_value(), "VEMTO_UPDATE_PUBLIC_KEY must be 64 hexadecimal digits");
static_assert(!is_small_order_key(*BUILT_IN_KEY),
              "VEMTO_UPDATE_PUBLIC_KEY is a point of small order");
#else
constexpr std::optional<UpdateKey> BUILT_IN_KEY;
#endif

std::optional<UpdateKey> update_signing_key() {
    return BUILT_IN_KEY;
}

std::optional<std::string> decode_update_base64(std::string_view text) {
    std::string out;
    unsigned bits = 0, nbits = 0;
    for (char c : text) {
        if (c == '=') break;
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out.push_back(static_cast<char>((bits >> nbits) & 0xff));
        }
        bits &= (1u << nbits) - 1;
    }
    return out;
}

std::expected<Envelope, std::string> read_envelope(std::string_view text) {
    try {
        json v = parse_strict(text);
        static constexpr std::array<Field, 3> decl{
            {{"schema", false}, {"payload", false}, {"signature", false}}};
        auto f = fields_of(v, decl, "an update envelope");
        Envelope e;
        e.schema = static_cast<unsigned>(unsigned_field(f[0], "schema", 255));
        e.payload = text_field(f[1], "payload");
        e.signature = text_field(f[2], "signature");
        return e;
    } catch (const std::exception& e) {
        return std::unexpected(reader_error(e));
    }
}

std::expected<WinRelease, std::string> read_manifest(std::string_view bytes) {
    try {
        json v = parse_strict(bytes);
        static constexpr std::array<Field, 1> manifest{{{"win", false}}};
        const json* win = fields_of(v, manifest, "an update manifest")[0];
        static constexpr std::array<Field, 4> decl{
            {{"build", false}, {"url", false}, {"sha256", true}, {"version", true}}};
        auto f = fields_of(*win, decl, "a Windows release");
        WinRelease w;
        w.build = unsigned_field(f[0], "build", UINT64_MAX);
        w.url = text_field(f[1], "url");
        w.sha256 = optional_text(f[2], "sha256");
        w.version = optional_text(f[3], "version");
        return w;
    } catch (const std::exception& e) {
        return std::unexpected(reader_error(e));
    }
}

std::expected<std::string, std::string> verify_envelope(const Envelope& env, const UpdateKey& key) {
    if (env.schema != 2) return std::unexpected(std::string("unsupported update-envelope format"));
    auto payload = decode_update_base64(env.payload);
    if (!payload)
        return std::unexpected(
            std::string("the signed update payload is malformed; refusing to run it"));
    std::string_view sig_text = env.signature;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!sig_text.empty() && blank(sig_text.front())) sig_text.remove_prefix(1);
    while (!sig_text.empty() && blank(sig_text.back())) sig_text.remove_suffix(1);
    auto sig = decode_update_base64(sig_text);
    if (!sig)
        return std::unexpected(
            std::string("the update signature is malformed; refusing to run it"));
    if (sig->size() != 64)
        return std::unexpected(
            std::string("the update signature is the wrong length; refusing to run it"));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        EVP_PKEY_free);
    if (!pkey) return std::unexpected(std::string("bad built-in signing key"));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // OpenSSL's plain Ed25519 checks S against the group order and compares the encoding of R.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                         sig->size(), reinterpret_cast<const unsigned char*>(payload->data()),
                         payload->size()) != 1)
        return std::unexpected(std::string(NOT_SIGNED));
    return std::move(*payload);
}

std::expected<ReleasePlan, std::string> judge_release(const WinRelease& win,
                                                      std::uint64_t own_build,
                                                      std::string_view origin) {
    if (win.build <= own_build)
        return std::unexpected("refusing update " + win.version.value_or("unknown") + " build " +
                               std::to_string(win.build) + ": this PC already has build " +
                               std::to_string(own_build) + " or newer");
    std::string digest = ascii_lower(win.sha256.value_or(""));
    bool hex = digest.size() == 64;
    for (char c : digest) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex)
        return std::unexpected(
            std::string("the manifest has no checksum for the Windows build; refusing to run it"));
    auto url = resolve_download_url(win.url, origin);
    if (!url)
        return std::unexpected(
            std::string("the Windows artifact is outside the trusted update origin; refusing it"));
    return ReleasePlan{std::move(digest), std::move(*url)};
}

std::optional<std::string> resolve_download_url(std::string_view url, std::string_view origin) {
    Url u = parse_url(std::string(origin));
    if (!u) return std::nullopt;
    std::string text = browser_clean(url);
    // With a base set, curl resolves a relative reference against it and removes dot segments.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // The browser's normal form: host in lower case, no default port written out.
    if (auto host = url_part(u.get(), CURLUPART_HOST))
        curl_url_set(u.get(), CURLUPART_HOST, ascii_lower(*host).c_str(), 0);
    auto resolved = url_part(u.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    auto path = url_part(u.get(), CURLUPART_PATH);
    if (!resolved || !path || !is_server_origin(*resolved, origin)) return std::nullopt;
    if (!path->starts_with("/downloads/")) return std::nullopt;
    // Belt and braces: no dot segment may survive in any spelling.
    std::size_t start = 0;
    for (;;) {
        auto slash = path->find('/', start);
        auto seg = dot_segment(std::string_view(*path).substr(start, slash - start));
        if (seg == "." || seg == "..") return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return resolved;
}

bool is_server_origin(std::string_view url, std::string_view origin) {
    Url a = parse_url(std::string(url)), b = parse_url(std::string(origin));
    if (!a || !b) return false;
    auto scheme_a = url_part(a.get(), CURLUPART_SCHEME),
         scheme_b = url_part(b.get(), CURLUPART_SCHEME);
    if (!scheme_a || !scheme_b || ascii_lower(*scheme_a) != ascii_lower(*scheme_b)) return false;
    auto host_a = url_part(a.get(), CURLUPART_HOST), host_b = url_part(b.get(), CURLUPART_HOST);
    if (host_a.has_value() != host_b.has_value()) return false;
    if (host_a && !iequals(*host_a, *host_b)) return false;
    auto port_a = url_part(a.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto port_b = url_part(b.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (port_a != port_b) return false;
    return !url_part(a.get(), CURLUPART_USER) && !url_part(a.get(), CURLUPART_PASSWORD);
}

bool is_server_origin(std::string_view url) {
    return is_server_origin(url, service_origin());
}

std::string staged_installer_name(std::uint64_t build, std::uint64_t nanos) {
    return "Vemto-Setup-" + std::to_string(build) + "-" + std::to_string(nanos) + ".exe";
}

bool is_staged_installer_name(std::string_view name) {
    return name.starts_with("Vemto-Setup-") && name.ends_with(".exe");
}

std::string lower_hex(const unsigned char* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

}  // namespace vemto
