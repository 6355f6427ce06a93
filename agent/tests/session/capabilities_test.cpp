#include "session/capabilities.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace zr {
namespace {

// Grants written as a string of letters: v c l(clipboard) f t p(ower) a(udio) r(printing).
SessionCapabilities caps(std::string_view s) {
    SessionCapabilities c;
    for (char ch : s) {
        switch (ch) {
            case 'v':
                c.view = true;
                break;
            case 'c':
                c.control = true;
                break;
            case 'l':
                c.clipboard = true;
                break;
            case 'f':
                c.files = true;
                break;
            case 't':
                c.terminal = true;
                break;
            case 'p':
                c.power = true;
                break;
            case 'a':
                c.audio = true;
                break;
            case 'r':
                c.printing = true;
                break;
        }
    }
    return c;
}

std::string letters(const SessionCapabilities& c) {
    std::string s;
    if (c.view) s += 'v';
    if (c.control) s += 'c';
    if (c.clipboard) s += 'l';
    if (c.files) s += 'f';
    if (c.terminal) s += 't';
    if (c.power) s += 'p';
    if (c.audio) s += 'a';
    if (c.printing) s += 'r';
    return s;
}

std::optional<json> grant(const char* text) {
    if (!text) return std::nullopt;
    return json::parse(text);
}

TEST(Capabilities, GrantsScopesAndUnattendedTable) {
    struct Case {
        const char* grant;  // nullptr: the member is absent
        const char* want;
        bool unattended;
    } cases[] = {
        {nullptr, "vclftpr", true},
        {"null", "vclftpr", true},
        {R"({"all":true})", "vclftpar", true},
        {R"({"all":true,"audio":false})", "vclftpr", true},
        {R"({"all":"yes"})", "", false},
        {R"({"allowed":["screen","input"]})", "vc", false},
        {R"({"allowed":["view","files"]})", "vfr", false},
        {R"({"allowed":["view","printing"]})", "v", false},
        {R"({"files":true})", "fr", false},
        {R"({"files":true,"printing":false})", "f", false},
        {R"({"printing":true})", "r", false},
        {R"({"view":false,"screen":true})", "", false},
        {R"({"allowed":["view"],"view":false})", "", false},
        {R"({"input":false,"control":true})", "", false},
        {R"({"print":true})", "", false},
        {R"(["view","clipboard"])", "vl", false},
        {R"(["view","print","printing"])", "v", false},
        {R"("all")", "", false},
        {"5", "", false},
        {R"({"View":true})", "", false},
        {R"({"unattended":true,"view":true})", "v", true},
        {R"({"unattended":"true"})", "", false},
        {R"({"allowed":["unattended","exec"]})", "t", true},
        {R"({"view":true})", "v", false},
        {R"(["unattended"])", "", true},
        {R"(["view","control"])", "vc", false},
    };
    for (const auto& c : cases) {
        auto g = grant(c.grant);
        EXPECT_EQ(letters(granted_capabilities(g)), c.want) << (c.grant ? c.grant : "absent");
        EXPECT_EQ(allows_unattended(g), c.unattended) << (c.grant ? c.grant : "absent");
    }

    struct Scope {
        const char* scopes;
        const char* want;
    } scopes[] = {
        {nullptr, ""},
        {R"(["view"])", "v"},
        {R"(["view","control"])", "vc"},
        {R"(["control","view"])", "vc"},
        {R"(["view","view"])", "v"},
        {R"(["control"])", ""},
        {R"(["view","admin"])", ""},
        {R"(["view","control","view"])", ""},
        {R"([])", ""},
        {R"("view")", ""},
        {R"({"view":true})", ""},
    };
    for (const auto& s : scopes)
        EXPECT_EQ(letters(scopes_grant_control(grant(s.scopes))), s.want)
            << (s.scopes ? s.scopes : "absent");
    EXPECT_EQ(caps("vc"), scopes_grant_control(json::parse(R"(["view","control"])")));
}

TEST(Capabilities, VideoTransportSwitch) {
    auto dir = std::filesystem::path(::testing::TempDir()) / "caps-sctp";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    struct Case {
        std::optional<std::string> env;
        bool allowed;
    } cases[] = {{std::nullopt, true},
                 {"", true},
                 {"0", true},
                 {"no", true},
                 {"2", true},
                 {" TRUE ", false},
                 {"1", false},
                 {"On", false},
                 {"yes\n", false},
                 {"true", false},
                 // White space beyond ASCII: no-break, ideographic, em and line separator.
                 {"\xC2\xA0"
                  "1\xE3\x80\x80",
                  false},
                 {"\xE2\x80\x83on\xE2\x80\xA8", false},
                 {"\xC2\xA0", true},
                 {"1\xE2\x80\x8B", true}};  // a zero-width space is no blank
    for (const auto& c : cases)
        EXPECT_EQ(rtp_video_allowed_in(dir, c.env), c.allowed) << c.env.value_or("unset");
    std::ofstream(dir / "sctp-video").close();
    EXPECT_FALSE(rtp_video_allowed_in(dir, "0"));
    EXPECT_FALSE(rtp_video_allowed_in(dir, std::nullopt));
    std::filesystem::remove(dir / "sctp-video");
    std::filesystem::create_directory(dir / "sctp-video");  // a folder counts as well
    EXPECT_FALSE(rtp_video_allowed_in(dir, std::nullopt));
    std::filesystem::remove_all(dir);
}

TEST(Capabilities, FeatureRecordKeyOrder) {
    EXPECT_EQ(to_compact(capabilities_record(true)),
              R"({"activeMonitorFollow":true,"atomicClipboardPaste":true,)"
              R"("checksummedFileChunks":"sha256","connectionHealth":true,"iceRestart":true,)"
              R"("keyframeRequests":true,"protocol":4,)"
              R"("qualityProfiles":["balanced","crisp-text","smooth-motion","data-saver"],)"
              R"("resumableFiles":true,"rtpH264":true})");
    EXPECT_EQ(capabilities_record(false)["rtpH264"], false);
}

}  // namespace
}  // namespace zr
