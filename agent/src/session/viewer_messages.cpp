#include "session/viewer_messages.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "util/clock.hpp"
#include "video/pipeline_control.hpp"

namespace zr {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// A capture flag that flips is shown to the viewer within this period.
constexpr auto CAPSTATE_PERIOD = 750ms;
constexpr auto HEALTH_PERIOD = 1s;
// How often a chat line that came before the channel opened looks again.
constexpr auto CHANNEL_OPEN_POLL = 50ms;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

bool gone(ChannelReady s) {
    return s == ChannelReady::closing || s == ChannelReady::closed;
}
}  // namespace

json chat_message(std::string_view text) {
    return json{{"from", "host"}, {"t", "chat"}, {"text", std::string(text)}};
}

json capstate_message(bool capturing, bool locked) {
    return json{{"capturing", capturing}, {"locked", locked}, {"t", "capstate"}};
}

std::string_view transport_name(const RtpPathState* path) {
    if (!path) return "sctp";
    switch (path->get()) {
        case RtpPath::awaiting_answer:
            return "awaiting-answer";
        case RtpPath::rtp_trial:
            return "probing-rtp";
        case RtpPath::rtp:
            return "rtp";
        case RtpPath::data_channel:
            return "sctp";
    }
    return "sctp";
}

json health_message(const HealthFigures& f, uint64_t seq, std::string_view transport) {
    json network{{"bufferedBytes", f.buffered_bytes},
                 {"carryBps", f.carry_bps},
                 {"cleanBps", f.clean_bps},
                 {"lossQ8", nullptr},
                 {"rembBps", nullptr}};
    if (f.loss_q8) network["lossQ8"] = *f.loss_q8;
    if (f.remb_bps) network["rembBps"] = *f.remb_bps;
    return json{
        {"atMs", f.at_ms},
        {"auto", f.auto_quality},
        {"capture",
         {{"callbackDropped", f.callback_dropped},
          {"capturing", f.capturing},
          {"dropped", f.dropped},
          {"frames", f.frames},
          {"locked", f.locked}}},
        {"delivery",
         {{"noKey", f.no_key}, {"received", f.received}, {"sent", f.sent}, {"shed", f.shed}}},
        {"network", std::move(network)},
        {"profile", f.profile},
        {"seq", seq},
        {"t", "health"},
        {"target",
         {{"bitrateBps", f.bitrate_bps},
          {"fps", f.fps},
          {"tier", f.tier},
          {"tierName", f.tier_name}}},
        {"transport", std::string(transport)},
    };
}

HealthFigures read_health_figures(const PipelineControl& c) {
    HealthFigures f;
    f.at_ms = process_clock_ms();
    auto snap = health_snapshot(c, f.at_ms);
    const RateState& rate = c.rate();
    const DeliveryCounters& sent = c.delivery();
    const CaptureStats& capture = c.capture();
    f.auto_quality = rate.auto_quality.load();
    f.callback_dropped = capture.callback_dropped_frames.load();
    f.capturing = capture.capturing.load();
    f.dropped = capture.dropped_frames.load();
    f.frames = capture.captured_frames.load();
    f.locked = capture.locked.load();
    f.no_key = sent.frames_nokey.total.load();
    f.received = sent.frames_offered.total.load();
    f.sent = sent.frames_sent.total.load();
    f.shed = sent.frames_shed.total.load();
    f.buffered_bytes = sent.queue_bytes.load();
    f.carry_bps = rate.carry_bps.load();
    f.clean_bps = rate.clean_bps.load();
    if (snap.has_loss) f.loss_q8 = snap.loss_q8;
    if (snap.has_remb) f.remb_bps = snap.remb_bps;
    f.profile = std::string(profile_row(rate.quality_profile.load()).name);
    f.bitrate_bps = rate.target_bitrate.load();
    f.fps = rate.frame_rate.load();
    f.tier = effective_tier(c);
    f.tier_name = std::string(tier_row(f.tier).name);
    return f;
}

asio::awaitable<void> chat_forwarder(BroadcastReceiver<std::string> sub, TextChannel channel) {
    for (;;) {
        auto r = co_await sub.recv();
        if (r.status == RecvStatus::closed) co_return;
        if (r.status == RecvStatus::lagged) continue;  // the ring still holds the newest lines
        for (;;) {
            auto s = channel.ready_state();
            if (gone(s)) co_return;
            if (s == ChannelReady::open) break;
            co_await sleep_for(CHANNEL_OPEN_POLL);
        }
        if (!channel.send_text(to_compact(chat_message(*r.value)))) co_return;
    }
}

asio::awaitable<void> capture_state_reporter(CaptureFlags flags, TextChannel channel) {
    std::optional<std::pair<bool, bool>> reported;
    for (;;) {
        auto s = channel.ready_state();
        if (gone(s)) co_return;
        if (s == ChannelReady::open) {
            auto now = flags();
            if (reported != now) {
                reported = now;
                if (!channel.send_text(to_compact(capstate_message(now.first, now.second))))
                    co_return;
            }
        }
        co_await sleep_for(CAPSTATE_PERIOD);
    }
}

asio::awaitable<void> health_reporter(TextChannel channel, HealthSource source,
                                      std::shared_ptr<RtpPathState> path) {
    uint64_t seq = 0;
    for (;;) {
        co_await sleep_for(HEALTH_PERIOD);
        auto s = channel.ready_state();
        if (gone(s)) co_return;
        if (s != ChannelReady::open) continue;
        if (seq != UINT64_MAX) ++seq;
        auto msg = health_message(source(), seq, transport_name(path.get()));
        if (!channel.send_text(to_compact(msg)) && gone(channel.ready_state())) co_return;
    }
}

}  // namespace zr
