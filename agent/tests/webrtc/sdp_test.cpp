#include "webrtc/sdp.hpp"

#include <gtest/gtest.h>

namespace zr::webrtc {
namespace {

// An answer as a browser gives it: bundle, video then the data channel.
const std::string ANSWER =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=ice-ufrag:AbCd\r\n"
    "a=ice-pwd:secretsecretsecretsecret\r\n"
    "a=mid:video0\r\n"
    "a=recvonly\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=ice-ufrag:AbCd\r\n"
    "a=mid:application1\r\n";

// The one line reader of the agent's SDP code, the answer check's included.
TEST(Sdp, LinesEndAtLineFeedsWithTheirCarriageReturnDropped) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(sdp_lines("v=0\r\nm=video 9\na=x"), (Lines{"v=0", "m=video 9", "a=x"}));
    EXPECT_EQ(sdp_lines("v=0\r\n"), (Lines{"v=0"}));  // no empty line after the last
    EXPECT_EQ(sdp_lines("\n\r\n"), (Lines{"", ""}));
    EXPECT_EQ(sdp_lines(""), Lines{});
    // Only the one "\r" right before a line feed goes; blanks and any other "\r" stay.
    EXPECT_EQ(sdp_lines(" a=x \r\r\nb\rc\na=y\r"), (Lines{" a=x \r", "b\rc", "a=y\r"}));
}

TEST(Sdp, ReadsMidsAndAttributes) {
    EXPECT_EQ(mids_of(ANSWER), (std::vector<std::string>{"video0", "application1"}));
    EXPECT_EQ(mids_of("v=0\nm=video 9 RTP/AVP 96\nm=audio 9 RTP/AVP 0\na=mid:a\n"),
              (std::vector<std::string>{"", "a"}));
    EXPECT_EQ(first_attribute(ANSWER, "a=ice-ufrag:"), "AbCd");
    EXPECT_EQ(first_attribute(ANSWER, "a=fingerprint:"), "");
    // Only a line that begins with the prefix counts.
    EXPECT_EQ(first_attribute("a=x:a=ice-ufrag:no\r\na=ice-ufrag:yes\r\n", "a=ice-ufrag:"), "yes");
}

TEST(Sdp, ReplacesEveryAttributeLineAndKeepsLineEndings) {
    std::string out = replace_attribute(ANSWER, "ice-ufrag", "New1");
    EXPECT_EQ(out.find("AbCd"), std::string::npos);
    EXPECT_EQ(mids_of(out), mids_of(ANSWER));
    EXPECT_EQ(first_attribute(out, "a=ice-ufrag:"), "New1");
    EXPECT_NE(out.find("a=ice-ufrag:New1\r\na=ice-pwd:"), std::string::npos);
    EXPECT_NE(out.find("a=ice-ufrag:New1\r\na=mid:application1\r\n"), std::string::npos);
    EXPECT_EQ(replace_attribute("a=ice-pwd:x\na=ice-pwd:y", "ice-pwd", "z"),
              "a=ice-pwd:z\na=ice-pwd:z");
}

TEST(Sdp, AnswerLetsUsSendOnlyWithAPortAndAReceivingDirection) {
    auto video = [](std::string port, std::string dir) {
        return "v=0\r\n" +
               std::string(dir.starts_with("session:") ? "a=" + dir.substr(8) + "\r\n" : "") +
               "m=video " + port + " UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n" +
               (dir.empty() || dir.starts_with("session:") ? "" : "a=" + dir + "\r\n");
    };
    struct Case {
        std::string sdp, mid;
        bool send;
    } cases[] = {
        {ANSWER, "video0", true},
        {ANSWER, "", true},               // no mid known: the first video section
        {ANSWER, "application1", false},  // not a video section
        {ANSWER, "other", false},
        {video("9", "sendrecv"), "0", true},
        {video("9", "sendonly"), "0", false},
        {video("9", "inactive"), "0", false},
        {video("0", "recvonly"), "0", false},  // rejected section
        {video("0/2", "recvonly"), "0", false},
        {video("9", ""), "0", true},                   // no direction: sendrecv
        {video("9", "session:inactive"), "0", false},  // the session's direction applies
        {"v=0\r\nm=audio 9 RTP/AVP 0\r\na=recvonly\r\n", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answer_lets_us_send(c.sdp, c.mid), c.send) << c.sdp << c.mid;
}

// The data section's size limit is read where it stands and added only where it is missing.
TEST(Sdp, MaxMessageSizeOfTheDataSection) {
    const std::string with = ANSWER + "a=max-message-size:262144\r\n";
    EXPECT_EQ(max_message_size_of(ANSWER), std::nullopt);
    EXPECT_EQ(max_message_size_of(with), 262144u);
    EXPECT_EQ(max_message_size_of(ANSWER + "a=max-message-size:0\r\n"), 0u);
    EXPECT_EQ(max_message_size_of(ANSWER + "a=max-message-size:big\r\n"), std::nullopt);
    EXPECT_EQ(max_message_size_of(ANSWER + "a=max-message-size:99999999999999999999\r\n"),
              std::nullopt);
    // A video section's line is not the data section's.
    const std::string video_first =
        "v=0\nm=video 9 RTP/AVP 96\na=max-message-size:5\nm=application 9 x\na=mid:1\n";
    EXPECT_EQ(max_message_size_of(video_first), std::nullopt);

    EXPECT_EQ(with_max_message_size(with, 1), with);
    EXPECT_EQ(with_max_message_size(ANSWER, 2000000), ANSWER + "a=max-message-size:2000000\r\n");
    EXPECT_EQ(with_max_message_size(video_first, 7),
              "v=0\nm=video 9 RTP/AVP 96\na=max-message-size:5\nm=application 9 x\na=mid:1\n"
              "a=max-message-size:7\n");
    // In the middle: before the next section, in the section's own line endings.
    const std::string middle =
        "v=0\r\nm=application 9 x\r\na=mid:0\r\nm=video 9 RTP/AVP 96\r\na=mid:1\r\n";
    EXPECT_EQ(with_max_message_size(middle, 3),
              "v=0\r\nm=application 9 x\r\na=mid:0\r\na=max-message-size:3\r\n"
              "m=video 9 RTP/AVP 96\r\na=mid:1\r\n");
    const std::string no_data = "v=0\r\nm=video 9 RTP/AVP 96\r\n";
    EXPECT_EQ(with_max_message_size(no_data, 3), no_data);
}

}  // namespace
}  // namespace zr::webrtc
