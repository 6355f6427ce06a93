#pragma once
// The small viewer messages of a session's "control" channel: chat, capture state and health,
// built as JSON (keys sorted) and sent by their per-session tasks.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/broadcast.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "video/video_channels.hpp"

namespace zr {

json chat_message(std::string_view text);
json capstate_message(bool capturing, bool locked);

// Health figures as read from the monitor's control record, one field at a time.
struct HealthFigures {
    uint64_t at_ms = 0;
    bool auto_quality = true;
    uint64_t callback_dropped = 0;
    bool capturing = false;
    uint64_t dropped = 0;
    uint64_t frames = 0;
    bool locked = false;
    uint64_t no_key = 0;
    uint64_t received = 0;
    uint64_t sent = 0;
    uint64_t shed = 0;
    uint64_t buffered_bytes = 0;
    uint32_t carry_bps = 0;
    uint32_t clean_bps = 0;
    std::optional<uint8_t> loss_q8;
    std::optional<uint32_t> remb_bps;
    std::string profile = "balanced";
    uint32_t bitrate_bps = 0;
    uint32_t fps = 0;
    uint64_t tier = 0;
    std::string tier_name;
};

// The transport word of a session: no RTP path state means video over the data channel.
std::string_view transport_name(const RtpPathState* path);

json health_message(const HealthFigures& f, uint64_t seq, std::string_view transport);

// Host chat lines to one viewer. Lines that arrive before the channel opens wait for it; a
// lagging subscription skips ahead to the lines it still holds.
boost::asio::awaitable<void> chat_forwarder(BroadcastReceiver<std::string> sub,
                                            TextChannel channel);

// Capture flags, once at the start and on every change.
using CaptureFlags = std::function<std::pair<bool, bool>()>;  // (capturing, locked)
boost::asio::awaitable<void> capture_state_reporter(CaptureFlags flags, TextChannel channel);

// The figures of one report, read field by field from the monitor's control record.
class PipelineControl;
HealthFigures read_health_figures(const PipelineControl& control);

// One health report a second while the channel is open.
using HealthSource = std::function<HealthFigures()>;
boost::asio::awaitable<void> health_reporter(TextChannel channel, HealthSource source,
                                             std::shared_ptr<RtpPathState> path);

}  // namespace zr
