#include "services/update_verify.hpp"

#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "support/update_signer.hpp"

namespace vemto {
namespace {
using namespace vemto::testing;

const char* const ORIGIN = "https://vemto.example";

TEST(UpdateBase64, Table) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", std::string()},
        {"TWFu", std::string("Man")},
        {"TWE=", std::string("Ma")},
        {"TWE", std::string("Ma")},  // incomplete group: leftover bits dropped
        {"TQ", std::string("M")},
        {"T", std::string()},
        {"TWE=garbage!!", std::string("Ma")},  // everything after the first '=' is ignored
        {"=TWFu", std::string()},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"TW Fu", std::nullopt},   // blank inside
        {"TWFu\n", std::nullopt},  // line break
        {" TWFu", std::nullopt},
        {"-_-_", std::nullopt},  // URL-safe alphabet
        {"TWF\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_update_base64(c.text), c.bytes) << c.text;
}

TEST(UpdateReaders, EnvelopeForms) {
    auto obj = read_envelope(R"( {"signature":"c","extra":[1],"payload":"p","schema":2} )");
    ASSERT_TRUE(obj) << obj.error();
    EXPECT_EQ(obj->schema, 2u);
    EXPECT_EQ(obj->payload, "p");
    EXPECT_EQ(obj->signature, "c");
    auto arr = read_envelope(R"([3,"p","c"])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->schema, 3u);
    EXPECT_TRUE(read_envelope(R"({"schema":255,"payload":"","signature":""})"));

    const char* bad[] = {
        R"({"schema":2,"schema":2,"payload":"p","signature":"c"})",  // duplicate
        R"({"schema":2,"payload":"p"})",                             // missing
        R"({"schema":"2","payload":"p","signature":"c"})",
        R"({"schema":2.0,"payload":"p","signature":"c"})",
        R"({"schema":-1,"payload":"p","signature":"c"})",
        R"({"schema":256,"payload":"p","signature":"c"})",
        R"({"schema":2,"payload":null,"signature":"c"})",
        R"([2,"p"])",
        R"([2,"p","c",null])",
        R"({"schema":2,"payload":"p","signature":"c"} x)",
        R"("text")",
        "",
    };
    for (const char* t : bad) EXPECT_FALSE(read_envelope(t)) << t;
}

TEST(UpdateReaders, ManifestForms) {
    auto obj = read_manifest(
        R"({"win":{"url":"/downloads/a.exe","build":18446744073709551615,"sha256":null}})");
    ASSERT_TRUE(obj) << obj.error();
    EXPECT_EQ(obj->build, UINT64_MAX);
    EXPECT_FALSE(obj->sha256);
    EXPECT_FALSE(obj->version);
    auto arr = read_manifest(R"([[202700000000,"/downloads/a.exe","AB",null]])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->sha256, "AB");
    auto mixed = read_manifest(R"({"win":[5,"u",null,"1.2"],"mac":{}})");
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_EQ(mixed->version, "1.2");

    const char* bad[] = {
        R"({"win":{"build":1,"url":"u","url":"v"}})",           // duplicate inside "win"
        R"({"win":{"build":1,"url":"u"},"win":{}})",            // duplicate at the top
        R"({"win":{"build":18446744073709551616,"url":"u"}})",  // above 2^64 - 1
        R"({"win":{"build":-5,"url":"u"}})",
        R"({"win":{"build":1.5,"url":"u"}})",
        R"({"win":{"url":"u"}})",
        R"({"win":{"build":1,"url":null}})",
        R"({"win":{"build":1,"url":"u","sha256":7}})",
        R"({"win":[1,"u",null]})",
        R"({})",
        R"([])",
    };
    for (const char* t : bad) EXPECT_FALSE(read_manifest(t)) << t;
}

class UpdateSignature : public ::testing::Test {
  protected:
    UpdateKey key = *update_signing_key();
    std::string manifest = R"({"win":{"build":1,"url":"/downloads/a.exe"}})";
    std::string payload = base64(manifest);
    std::string sig = ed25519_sign(test_update_private_key(), manifest);

    std::expected<std::string, std::string> check(const std::string& p, const std::string& s,
                                                  unsigned schema = 2) {
        return verify_envelope(Envelope{schema, p, s}, key);
    }
};

TEST_F(UpdateSignature, GoodOneGivesThePayload) {
    auto r = check(payload, base64(sig));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, manifest);
    // Blanks around the signature are allowed, text after '=' is ignored.
    EXPECT_TRUE(check(payload, " \t" + base64(sig) + "\r\n"));
    EXPECT_TRUE(check(payload + "=ignored", base64(sig) + "=ignored"));
}

TEST_F(UpdateSignature, HostileTable) {
    const std::string not_signed = "this update was not signed by Vemto; refusing to run it";
    const std::string wrong_len = "the update signature is the wrong length; refusing to run it";
    std::string s_plus_l = sig;
    // S + L: the same point equation holds, but S is not below the group order.
    static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                        0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                        0,    0,    0,    0,    0,    0,    0,    0,
                                        0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned v = static_cast<unsigned char>(s_plus_l[32 + i]) + L[i] + carry;
        s_plus_l[32 + i] = static_cast<char>(v & 0xff);
        carry = v >> 8;
    }
    std::string flipped = sig;
    flipped[5] = static_cast<char>(flipped[5] ^ 1);
    struct Case {
        const char* what;
        std::string payload, sig;
        unsigned schema;
        std::string sentence;
    } cases[] = {
        {"schema 3", payload, base64(sig), 3, "unsupported update-envelope format"},
        {"payload with a blank", payload.substr(0, 4) + " " + payload.substr(4), base64(sig), 2,
         "the signed update payload is malformed; refusing to run it"},
        {"payload with a line break", payload.substr(0, 4) + "\n" + payload.substr(4), base64(sig),
         2, "the signed update payload is malformed; refusing to run it"},
        {"URL-safe payload", "-_" + payload, base64(sig), 2,
         "the signed update payload is malformed; refusing to run it"},
        {"signature blank inside", payload, base64(sig).insert(8, " "), 2,
         "the update signature is malformed; refusing to run it"},
        {"63 bytes", payload, base64(sig.substr(0, 63)), 2, wrong_len},
        {"65 bytes", payload, base64(sig + "x"), 2, wrong_len},
        {"another key", payload, base64(ed25519_sign(other_ed25519_key(), manifest)), 2,
         not_signed},
        {"other bytes", base64(manifest + " "), base64(sig), 2, not_signed},
        {"flipped R bit", payload, base64(flipped), 2, not_signed},
        {"S not below the order", payload, base64(s_plus_l), 2, not_signed},
    };
    for (const auto& c : cases) {
        auto r = check(c.payload, c.sig, c.schema);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.sentence) << c.what;
    }
}

TEST(UpdateRelease, JudgeTable) {
    const std::string digest(64, 'a');
    const std::string no_sum =
        "the manifest has no checksum for the Windows build; refusing to run it";
    const std::string outside =
        "the Windows artifact is outside the trusted update origin; refusing it";
    struct Case {
        std::uint64_t build;
        std::optional<std::string> sha, version;
        std::string url, result;  // the download URL, or the sentence
        bool ok;
    } cases[] = {
        {APP_BUILD + 1, std::string(64, 'A'), std::nullopt, "/downloads/x.exe",
         "https://vemto.example/downloads/x.exe", true},
        {APP_BUILD, digest, std::nullopt, "/downloads/x.exe",
         "refusing update unknown build 202608082011: this PC already has build 202608082011 or "
         "newer",
         false},
        {APP_BUILD - 1, digest, std::string("0.14.5"), "/downloads/x.exe",
         "refusing update 0.14.5 build 202608082010: this PC already has build 202608082011 or "
         "newer",
         false},
        {APP_BUILD + 1, std::nullopt, std::nullopt, "/x.exe", no_sum, false},
        {APP_BUILD + 1, std::string(63, 'a'), std::nullopt, "/downloads/x.exe", no_sum, false},
        {APP_BUILD + 1, std::string(65, 'a'), std::nullopt, "/downloads/x.exe", no_sum, false},
        {APP_BUILD + 1, "0x" + std::string(62, 'a'), std::nullopt, "/downloads/x.exe", no_sum,
         false},
        {APP_BUILD + 1, std::string(63, 'a') + "g", std::nullopt, "/downloads/x.exe", no_sum,
         false},
        {APP_BUILD + 1, " " + std::string(63, 'a'), std::nullopt, "/downloads/x.exe", no_sum,
         false},
        {APP_BUILD + 1, digest, std::nullopt, "/x.exe", outside, false},
    };
    for (const auto& c : cases) {
        auto r = judge_release(WinRelease{c.build, c.url, c.sha, c.version}, APP_BUILD, ORIGIN);
        ASSERT_EQ(r.has_value(), c.ok) << c.result;
        EXPECT_EQ(c.ok ? r->url : r.error(), c.result);
        if (c.ok) {
            EXPECT_EQ(r->digest, digest);
        }
    }
}

TEST(UpdateRelease, DownloadUrlTable) {
    struct Case {
        const char* url;
        const char* resolved;  // nullptr: refused
    } cases[] = {
        {"/downloads/x.exe", "https://vemto.example/downloads/x.exe"},
        {"downloads/x.exe", "https://vemto.example/downloads/x.exe"},
        {"https://vemto.example/downloads/x.exe", "https://vemto.example/downloads/x.exe"},
        {"https://VEMTO.example:443/downloads/x.exe?v=1#f",
         "https://vemto.example/downloads/x.exe?v=1#f"},
        {"/downloads/sub/../x.exe", "https://vemto.example/downloads/x.exe"},
        {"  /downloads/x.exe\n", "https://vemto.example/downloads/x.exe"},
        {"/x.exe", nullptr},
        {"/downloads", nullptr},
        {"/downloads?x=/downloads/", nullptr},
        {"/downloads/../x.exe", nullptr},
        {"/downloads/%2e%2e/x.exe", nullptr},
        {"/downloads/%2E%2e/x.exe", nullptr},
        {"/downloads/.%2e/x.exe", nullptr},
        {"/downloads\\..\\x.exe", nullptr},
        {"/downloads/./../x.exe", nullptr},
        {"http://vemto.example/downloads/x.exe", nullptr},
        {"ftp://vemto.example/downloads/x.exe", nullptr},
        {"https://evil.example/downloads/x.exe", nullptr},
        {"https://a.vemto.example/downloads/x.exe", nullptr},
        {"//evil.example/downloads/x.exe", nullptr},
        {"https://vemto.example:8443/downloads/x.exe", nullptr},
        {"https://user@vemto.example/downloads/x.exe", nullptr},
        {"https://user:pw@vemto.example/downloads/x.exe", nullptr},
        {"https://vemto.example@evil.example/downloads/x.exe", nullptr},
        {"file:///downloads/x.exe", nullptr},
    };
    for (const auto& c : cases) {
        auto r = resolve_download_url(c.url, ORIGIN);
        if (c.resolved)
            EXPECT_EQ(r, std::optional<std::string>(c.resolved)) << c.url;
        else
            EXPECT_FALSE(r) << c.url << " -> " << r.value_or("");
    }
}

TEST(UpdateRelease, ServerOriginTable) {
    EXPECT_TRUE(is_server_origin("https://vemto.example/any?q#f", ORIGIN));
    EXPECT_TRUE(is_server_origin("https://VEMTO.EXAMPLE/", ORIGIN));
    EXPECT_TRUE(is_server_origin("https://vemto.example:443/x", ORIGIN));
    EXPECT_FALSE(is_server_origin("https://vemto.example:444/x", ORIGIN));
    EXPECT_FALSE(is_server_origin("http://vemto.example/x", ORIGIN));
    EXPECT_FALSE(is_server_origin("https://sub.vemto.example/x", ORIGIN));
    EXPECT_FALSE(is_server_origin("https://me@vemto.example/x", ORIGIN));
    EXPECT_FALSE(is_server_origin("/relative", ORIGIN));
    EXPECT_TRUE(is_server_origin("http://127.0.0.1:4000/x", "http://127.0.0.1:4000"));
}

TEST(UpdateStaging, SweepNames) {
    EXPECT_EQ(staged_installer_name(202700000000, 17), "Vemto-Setup-202700000000-17.exe");
    EXPECT_TRUE(is_staged_installer_name("Vemto-Setup-1-2.exe"));
    EXPECT_TRUE(is_staged_installer_name("Vemto-Setup-anything.exe"));
    EXPECT_FALSE(is_staged_installer_name("vemto-setup-1-2.exe"));
    EXPECT_FALSE(is_staged_installer_name("Vemto-Setup-1-2.EXE"));
    EXPECT_FALSE(is_staged_installer_name("Vemto-Setup-1-2.exe.part"));
    EXPECT_FALSE(is_staged_installer_name("update.lock"));
}

}  // namespace
}  // namespace vemto
