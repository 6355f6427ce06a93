#pragma once
// RTCP packets a video sender gets back from its viewer, and the parser of a compound
// RTCP packet (RFC 3550, 4585, 5104, REMB draft).
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace zr::webrtc {

struct RtcpPli {
    uint32_t sender_ssrc = 0;
    uint32_t media_ssrc = 0;
};

struct RtcpFir {
    uint32_t sender_ssrc = 0;
    std::vector<uint32_t> media_ssrcs;
};

struct RtcpNack {
    uint32_t sender_ssrc = 0;
    uint32_t media_ssrc = 0;
    std::vector<uint16_t> lost;  // sequence numbers, expanded from PID + BLP
};

struct RtcpRemb {
    uint32_t sender_ssrc = 0;
    float bitrate_bps = 0;  // mantissa * 2^exp
    std::vector<uint32_t> ssrcs;
};

struct RtcpReportBlock {
    uint32_t ssrc = 0;
    uint8_t fraction_lost = 0;  // in 1/256
    int32_t cumulative_lost = 0;
    uint32_t highest_seq = 0;
    uint32_t jitter = 0;
    uint32_t last_sr = 0;
    uint32_t delay_since_last_sr = 0;
};

// A receiver report (PT 201); report blocks of a sender report count as well.
struct RtcpReceiverReport {
    uint32_t sender_ssrc = 0;
    bool from_sender_report = false;
    std::vector<RtcpReportBlock> blocks;
};

struct RtcpOther {
    uint8_t packet_type = 0;
    uint8_t format = 0;  // the count / FMT field
};

using RtcpPacket =
    std::variant<RtcpPli, RtcpFir, RtcpNack, RtcpRemb, RtcpReceiverReport, RtcpOther>;

// Splits a compound RTCP packet into its packets. A truncated or malformed packet is an
// error; nothing of the compound is returned then.
Result<std::vector<RtcpPacket>> parse_rtcp_compound(std::span<const uint8_t> bytes);

}  // namespace zr::webrtc
