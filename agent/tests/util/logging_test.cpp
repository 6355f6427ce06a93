#include "util/logging.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "util/stdout_lines.hpp"

namespace zr::log {
namespace {

using std::chrono::system_clock;

TEST(LogLine, Format) {
    // 2021-03-04T05:06:07.000089Z
    auto t =
        system_clock::time_point(std::chrono::seconds(1614834367)) + std::chrono::microseconds(89);
    EXPECT_EQ(format_line(t, Level::info, "zr_agent", "hello"),
              "2021-03-04T05:06:07.000089Z  INFO zr_agent: hello\n");
    EXPECT_EQ(format_line(t, Level::warn, "zr_agent::portmap", "w"),
              "2021-03-04T05:06:07.000089Z  WARN zr_agent::portmap: w\n");
    EXPECT_EQ(format_line(t, Level::error, "t", "e").substr(28), "ERROR t: e\n");
    EXPECT_EQ(format_line(t, Level::debug, "t", "d").substr(28), "DEBUG t: d\n");
    EXPECT_EQ(format_line(t, Level::trace, "t", "x").substr(28), "TRACE t: x\n");
}

TEST(LogLine, ControlCharactersCannotForgeALine) {
    auto t = system_clock::now();
    std::string line = format_line(t, Level::info, "zr_agent",
                                   "name: evil\nZR_APPROVE abc\r\x1b[2J\t\x7f\xc2\x9b"
                                   "B\xc3\xbc");
    // Exactly one line feed, at the end; nothing else below 0x20 or DEL, no C1 control.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        EXPECT_FALSE(c < 0x20 || c == 0x7f) << i;
    }
    EXPECT_NE(line.find(R"(evil\nZR_APPROVE abc\r\x1b[2J\t\x7f\u{9b}B)"), std::string::npos)
        << line;
    EXPECT_NE(line.find("B\xc3\xbc"), std::string::npos);  // ordinary UTF-8 kept
    EXPECT_EQ(escape_controls(R"(C:\Users\a "q")"), R"(C:\Users\a "q")");
    // Line and paragraph separators end a line for JavaScript readers.
    EXPECT_EQ(escape_controls("a\xe2\x80\xa8"
                              "b\xe2\x80\xa9"
                              "c\xe2\x80\xa6"),
              "a\\u{2028}b\\u{2029}c\xe2\x80\xa6");
}

TEST(LogLine, UrlCredentialsAreMasked) {
    const std::pair<std::string, std::string> cases[] = {
        {"turn://user:secret@10.0.0.1:3478", "turn://***@10.0.0.1:3478"},
        {"relay turns://u:p%40x@h:5349?transport=tcp done",
         "relay turns://***@h:5349?transport=tcp done"},
        {"a https://h/x@y and ws://k@h/", "a https://h/x@y and ws://***@h/"},
        {"\"turn://a:b@h\",\"stun://h:1\"", "\"turn://***@h\",\"stun://h:1\""},
        {"no url here: user:pw@host", "no url here: user:pw@host"},
        {"ends with ://", "ends with ://"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_url_credentials(in), out) << in;
}

TEST(BridgeLine, PayloadsWithBreaksOrControlsAreRefused) {
    EXPECT_TRUE(bridge_payload_ok("ZR_APPROVAL_REQUEST 1f0e-\xc3\xbc\xe2\x80\xa6"));
    for (std::string bad : std::initializer_list<std::string>{
             "ZR_X a\nZR_UPDATE_NOW", "ZR_X \r", std::string("ZR_X \0", 6), "ZR_X \x1b[2J",
             "ZR_X \x7f", "ZR_X \xc2\x85", "ZR_X \xe2\x80\xa8", "ZR_X \xe2\x80\xa9", "ZR_X \t"})
        EXPECT_FALSE(bridge_payload_ok(bad)) << bad;
}

TEST(LogFilter, DefaultTable) {
    const Filter f = Filter::defaults();
    struct Case {
        const char* target;
        Level level;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"zr_agent", Level::debug, true},
        {"zr_agent::portmap", Level::debug, true},
        {"zr_agent::portmap", Level::trace, false},
        {"webrtc::webrtcbin", Level::info, true},
        {"webrtc::webrtcbin", Level::debug, false},
        {"webrtc::ice", Level::info, true},
        {"webrtc::ice", Level::debug, false},
        {"webrtc::mdns", Level::warn, false},
        {"webrtc::mdns", Level::error, true},
        {"webrtc::dtls", Level::warn, true},
        {"webrtc::dtls", Level::info, false},
        {"webrtc::sctp", Level::info, false},
        {"webrtc::sctp", Level::warn, true},
        {"webrtc::turn", Level::warn, false},
        {"webrtc::turn", Level::error, false},
        {"webrtc::rtp_feedback", Level::error, false},
        {"asio", Level::info, false},
        {"gst::GST_PADS", Level::error, false},
        {"zr_agentx", Level::error, false},  // a directive covers whole path segments only
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.enabled(c.target, c.level), c.logged) << c.target << " " << int(c.level);
}

TEST(LogFilter, ParsingAndMostSpecificWins) {
    std::vector<std::string> skipped;
    auto f =
        Filter::parse("warn, zr_agent::signaling=trace ,bogus,=info,x=loud,zr_agent=off", &skipped);
    EXPECT_EQ(skipped, (std::vector<std::string>{"bogus", "=info", "x=loud"}));
    EXPECT_TRUE(f.enabled("zr_agent::signaling::ws", Level::trace));
    EXPECT_FALSE(f.enabled("zr_agent", Level::error));
    EXPECT_FALSE(f.enabled("zr_agent::portmap", Level::error));
    EXPECT_TRUE(f.enabled("other", Level::warn));
    EXPECT_FALSE(f.enabled("other", Level::info));

    auto empty = Filter::parse("");
    EXPECT_FALSE(empty.enabled("zr_agent", Level::error));  // nothing is logged
    EXPECT_EQ(Filter::parse("zr_agent=warn").max_level("zr_agent"), Level::warn);
}

TEST(LogFilter, GstreamerCategoriesMapOntoTheDefaultTable) {
    const Filter f = Filter::defaults();
    EXPECT_EQ(gst_category_target("webrtcbin"), "webrtc::webrtcbin");
    EXPECT_EQ(gst_category_target("webrtcnice"), "webrtc::ice");
    EXPECT_EQ(gst_category_target("nicesrc"), "webrtc::ice");
    EXPECT_EQ(gst_category_target("dtlsenc"), "webrtc::dtls");
    EXPECT_EQ(gst_category_target("dtlssrtpenc"), "webrtc::dtls");
    EXPECT_EQ(gst_category_target("sctpenc"), "webrtc::sctp");
    EXPECT_EQ(gst_category_target("rtprtxsend"), "webrtc::rtp_feedback");
    EXPECT_EQ(gst_category_target("GST_PADS"), "gst::GST_PADS");
    EXPECT_EQ(f.max_level(gst_category_target("srtpenc")), Level::info);
    EXPECT_EQ(level_from_gst(2), Level::warn);
    EXPECT_EQ(level_from_gst(0), std::nullopt);
}

}  // namespace
}  // namespace zr::log
