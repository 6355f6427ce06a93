#include "session/answer_check.hpp"

#include <gtest/gtest.h>

namespace zr {
namespace {

std::string sdp(std::string video) {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n" + video +
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
}

const char* HIGH =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=recvonly\r\na=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033\r\n";

TEST(AnswerCheck, HighProfileDecision) {
    struct Case {
        std::string video;
        bool want;
        const char* why;
    } cases[] = {
        {HIGH, true, "high profile, mode 1"},
        {"m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=recvonly\r\na=rtpmap:102 H264/90000\r\n"
         "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n",
         false, "constrained baseline only"},
        {"m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;profile-level-id=640033\r\n",
         false, "port 0 rejects the section"},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=inactive\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;profile-level-id=640033\r\n",
         false, "inactive"},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=INACTIVE \r\na=rtpmap:96 h264/90000\r\n"
         "a=fmtp:96 PACKETIZATION-MODE=1 ; profile-level-id = 64001f\r\n",
         true, "direction with a trailing blank ignored; names and codec in any case"},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;PROFILE-LEVEL-ID=640033\r\n",
         true, "upper-case profile-level-id"},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=0;profile-level-id=640033\r\n",
         false, "packetization mode 0"},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 "
         "packetization-mode=1\r\n"
         "a=fmtp:96 profile-level-id=640033\r\n",
         false, "parameters on two lines"},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fmtp:96 "
         "packetization-mode=1;profile-level-id=640033\r\n",
         false, "no rtpmap"},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n"
         "a=fmtp:96 packetization-mode=1;profile-level-id=640033\r\n",
         false, "not H.264"},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;packetization-mode=0;profile-level-id=640033\r\n",
         true, "a later duplicate does not undo"},
        {"m=video +9/2 UDP/TLS/RTP/SAVPF 97 96\r\na=rtpmap:97 H264/90000\r\na=rtpmap:96 "
         "H264/90000\r\n"
         "a=fmtp:97 packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=fmtp:96 packetization-mode=1;profile-level-id=640033\r\n",
         true, "second payload type qualifies; port with + and count"},
        {"m=video 70000 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;profile-level-id=640033\r\n",
         false, "port out of range"},
        {"", false, "no video section"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answer_accepts_high_profile_h264(sdp(c.video)), c.want) << c.why;
}

TEST(AnswerCheck, SessionDirectionAppliesWhenTheSectionHasNone) {
    std::string s =
        "v=0\na=sendonly\nm=video 9 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
        "a=fmtp:96 packetization-mode=1;profile-level-id=640033\n";
    EXPECT_FALSE(answer_accepts_high_profile_h264(s));
    s = "v=0\na=sendonly\nm=video 9 RTP/AVP 96\na=sendrecv\na=rtpmap:96 H264/90000\n"
        "a=fmtp:96 packetization-mode=1;profile-level-id=640033\n";
    EXPECT_TRUE(answer_accepts_high_profile_h264(s));
}

TEST(AnswerCheck, SummaryLine) {
    auto s = answer_video_summary(sdp(HIGH));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first_line, " 9 UDP/TLS/RTP/SAVPF 96");
    EXPECT_EQ(s->details,
              "a=rtcp-fb:96 nack pli | "
              "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033");
    EXPECT_FALSE(answer_video_summary(sdp("")));
}

}  // namespace
}  // namespace zr
