// What the self-update trusts: the signed envelope, the manifest inside it, the release it names
// and where its installer may come from. No I/O here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vemto {

inline constexpr std::uint64_t ENVELOPE_LIMIT = 1'048'576;
inline constexpr std::uint64_t INSTALLER_LIMIT = 536'870'912;
inline constexpr std::size_t READ_CHUNK_SIZE = 65'536;

using UpdateKey = std::array<unsigned char, 32>;

// 64 hexadecimal digits to 32 bytes; nothing for anything else. Usable at compile time.
constexpr std::optional<UpdateKey> parse_update_key(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    UpdateKey key{};
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return key;
}

// One of the eight points of small order (their canonical encodings). Verification does not
// refuse them (any signature made for such a key passes for many messages), so a build refuses
// one as its built-in key.
constexpr bool is_small_order_key(const UpdateKey& key) {
    constexpr std::string_view SMALL_ORDER[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    };
    for (auto hex : SMALL_ORDER)
        if (parse_update_key(hex) == key) return true;
    return false;
}

// The signing key built into this app, or nothing when it was built without one (it then installs
// no update).
std::optional<UpdateKey> update_signing_key();

// Standard alphabet only; stops at the first '='; any other character (blanks included) before it
// makes the text malformed (nothing). Leftover bits are dropped.
std::optional<std::string> decode_update_base64(std::string_view text);

struct Envelope {
    unsigned schema = 0;
    std::string payload;    // base64
    std::string signature;  // base64, blanks around it allowed
};

struct WinRelease {
    std::uint64_t build = 0;
    std::string url;
    std::optional<std::string> sha256;
    std::optional<std::string> version;
};

// Object or array form, duplicates refused; the error is the JSON reader's text.
std::expected<Envelope, std::string> read_envelope(std::string_view text);
// The manifest's "win" release.
std::expected<WinRelease, std::string> read_manifest(std::string_view bytes);

// From the schema to the signature: the signed payload bytes, or the refusal sentence.
std::expected<std::string, std::string> verify_envelope(const Envelope& env, const UpdateKey& key);

// Judges the release against `own_build` and the origin: the expected digest (lower case) and the
// download URL, or the refusal sentence. The checksum is judged before the URL.
struct ReleasePlan {
    std::string digest;
    std::string url;
};
std::expected<ReleasePlan, std::string> judge_release(const WinRelease& win,
                                                      std::uint64_t own_build,
                                                      std::string_view origin);

// `url` resolved against `origin` as a browser resolves a link; nothing unless it lies on the
// origin below "/downloads/".
std::optional<std::string> resolve_download_url(std::string_view url, std::string_view origin);

// Same scheme, host and port (default port filled in) as `origin`, and no user name or password.
bool is_server_origin(std::string_view url, std::string_view origin);
bool is_server_origin(std::string_view url);  // against the built-in origin

// "Vemto-Setup-{build}-{nanos}.exe"; and the sweep's test for such names (exact case).
std::string staged_installer_name(std::uint64_t build, std::uint64_t nanos);
bool is_staged_installer_name(std::string_view name);

std::string lower_hex(const unsigned char* data, std::size_t n);

}  // namespace vemto
