#include "video/rate_control.hpp"

#include <algorithm>
#include <string>

#include "util/logging.hpp"
#include "video/video_piece.hpp"

namespace zr {

namespace {

constexpr const char* LOG = "zr_agent::video";

// Tiers the rules single out, by index.
constexpr uint64_t TIER_1440P = 2;
constexpr uint64_t TIER_NATIVE = 3;

// Both controllers.
// Windows during which no step up follows a step down: a tier just given up is not retried at once.
constexpr uint64_t STEP_UP_HOLD = 30;
// Bad windows in a row that give up a tier: one is a burst, three are the link.
constexpr uint64_t BAD_WINDOWS_TO_STEP_DOWN = 3;
// Additive rise of the target in a window (bps): climbs a tier's range in a few windows.
constexpr uint64_t PROBE_STEP_BPS = 750'000;
// An encoder busy for more than this share of the frame interval cannot hold the frame rate.
constexpr double OVERLOAD_SHARE = 0.9;
// An overloaded encoder keeps this share of its bitrate: fewer bits are less work a frame.
constexpr uint64_t OVERLOAD_KEEP_PCT = 75;

// RTP controller.
// Fraction lost (of 256) from which a receiver report is bad: about 10 % of the packets.
constexpr uint8_t BAD_LOSS_Q8 = 26;
// Fraction lost (of 256) below which it is low: under 1.6 %, what a clean path shows.
constexpr uint8_t LOW_LOSS_Q8 = 4;
// Share of the REMB taken as safe: the estimate runs ahead of what the path carries for long.
constexpr uint64_t SAFE_REMB_PCT = 85;
// A REMB of at least this share of the offered rate keeps up; below it the REMB is short.
constexpr uint64_t KEEPING_UP_PCT = 90;
// A short REMB counts only when the window offered at least this share of the target.
constexpr uint64_t REMB_SHORT_MIN_OFFER_PCT = 50;
// Short-REMB windows in a row that drop the target to the safe rate.
constexpr uint64_t REMB_SHORT_DROP_WINDOWS = 2;
// The target climbs to at most this share of what each viewer was offered.
constexpr uint64_t RTP_HEADROOM_PCT = 115;
// Bad loss keeps this share of the target.
constexpr uint64_t LOSS_KEEP_PCT = 85;
// Good windows in a row before an RTP step up: a REMB needs a while to show a tier is safe.
constexpr uint64_t RTP_GOOD_TO_STEP_UP = 15;

// Data-channel controller.
// Send-queue delays kept for the base delay (windows): the smallest is the link's own delay.
constexpr size_t DELAY_HISTORY = 30;
// Largest base delay believed (ms).
constexpr uint32_t MAX_BASE_DELAY_MS = 1200;
// Excess queue delay below which the link is probed upward, and above which it is congested (ms).
constexpr uint64_t PROBE_EXCESS_MS = 80;
constexpr uint64_t CONGESTED_EXCESS_MS = 250;
// Windows a refusal mark is kept while the carried rate stays below it.
constexpr uint64_t REFUSE_MARK_WINDOWS = 30;
// Fewer frames than this in a window say nothing about the link or the viewer.
constexpr uint64_t MIN_FRAMES_TO_JUDGE = 10;
// Under this wire frame rate a slow painter cannot be told from a slow stream.
constexpr uint64_t PAINT_SLOW_MIN_FPS = 10;
// A paint report this old (ms) no longer speaks for the window.
constexpr uint64_t PAINT_REPORT_STALE_MS = 3001;
// A viewer painting less than this share of the frames sent is dark.
constexpr uint64_t DARK_PAINT_PCT = 33;
// Before a viewer counts as dark, the last IDR must have had time to reach its screen: the
// report's paint age (at most this, ms) and this margin (ms) beyond its drain time.
constexpr uint64_t PAINT_AGE_CAP_MS = 1000;
constexpr uint64_t DARK_SETTLE_MS = 1000;
// Dark windows tolerated before a tier is given up (the next one drops).
constexpr uint64_t DARK_WINDOWS_TOLERATED = 4;
// Fewer frames than this share of those received reaching the wire is starving.
constexpr uint64_t SENT_SHORT_PCT = 85;
// Fewer frames than this share of those received reaching the wire makes no window good.
constexpr uint64_t GOOD_SENT_PCT = 95;
// A window counts good only when the link acked at least this share of the target.
constexpr uint64_t GOOD_ACKED_PCT = 50;
// Congestion keeps this share of the target.
constexpr uint64_t CONGESTED_KEEP_PCT = 75;
// A probe raises the target by this share of the carried rate when that is more than
// PROBE_STEP_BPS.
constexpr uint64_t PROBE_STEP_PCT = 15;
// A step up needs a rate of the tier above's cap divided by this.
constexpr uint64_t STEP_UP_NEED_CAP_DIVISOR = 2;
// Frame rate a sharp-first viewer needs before a step up, and the frame rate a tier's cap is for.
constexpr uint64_t SHARP_NEED_FPS = 15;
constexpr uint64_t CAP_FPS = 30;
// A frame rate cut is won back this much (fps) at a time, after more good windows than this.
constexpr uint64_t FPS_STEP = 6;
constexpr uint64_t GOOD_BEFORE_FPS_STEP = 1;
// Good windows before a data-channel step up; the first step to native wants a longer run.
constexpr uint64_t DC_GOOD_TO_STEP_UP = 6;
constexpr uint64_t DC_GOOD_TO_FIRST_NATIVE = 25;
// One window moves the carried rate down by at most this share, or up by at most this share.
constexpr uint64_t CARRY_CUT_PCT = 12;
constexpr uint64_t CARRY_RAISE_PCT = 25;
// A window that wrote less than this share above a lower rate did not test it: no cut.
constexpr uint64_t UNTESTED_MARGIN_PCT = 5;
// The clean rate loses this share in a window whose queue grew.
constexpr uint64_t CLEAN_DECAY_PCT = 12;
// The target stays within this share above the carried rate...
constexpr uint64_t CARRY_HEADROOM_PCT = 15;
// ...and this share below the lowest rate the link refused.
constexpr uint64_t REFUSE_MARK_MARGIN_PCT = 8;
// Queue growth of up to one message's payload is noise, whatever the link rate.
constexpr uint64_t QUEUE_GROWTH_NOISE_BYTES = VIDEO_PIECE_PAYLOAD;

uint64_t cap_of(uint64_t t) {
    return tier_row(t).bitrate_cap;
}
std::string_view name_of(uint64_t t) {
    return tier_row(t).name;
}

uint64_t minus_or_zero(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

uint32_t saturate_u32(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
}

// pct percent of v.
uint64_t percent(uint64_t v, uint64_t pct) {
    return v * pct / 100;
}
// pct percent of v counted in whole hundredths of v (v rounded down to a multiple of 100 first).
uint64_t percent_of_hundredths(uint64_t v, uint64_t pct) {
    return pct * (v / 100);
}

// Time to drain `bytes` at `bps`.
uint64_t drain_ms(uint64_t bytes, uint64_t bps) {
    return bytes * 8000 / bps;
}

// Bytes the link carries in 50 ms, in steps of 10 ms.
uint64_t bytes_in_50ms(uint64_t bps) {
    return 5 * (bps / 800);
}

std::string kbps_or_absent(bool has, uint64_t bps) {
    return has ? std::to_string(bps / 1000) : std::string("—");
}

// One closed window's figures, from the delivery counters and the video thread.
struct Window {
    uint64_t peak, floor, sent, shed, received, nokey, bytes_shed, bytes_sent;
    uint64_t cur_queue, prev_queue;
    uint64_t wire_fps, written, acked;
    bool queue_grew;
    uint64_t carry;  // carry_bps at the window's start
    uint64_t low;    // the lowest tier the session may drop to
    bool grace;      // a quality pick is still inside its grace
    bool overloaded;
};

}  // namespace

uint64_t rate_to_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return uint64_t(v);
}

namespace {

// Measure: takes the window halves of the delivery counters and derives the window's rates.
Window take_window(PipelineControl& c, const WindowInput& in, uint64_t& prev_queue) {
    Window w{};
    w.carry = c.rate().carry_bps.load();
    w.peak = c.delivery().window_queue_peak.exchange(0);
    w.floor = c.delivery().window_queue_floor.exchange(UINT64_MAX);
    if (w.floor == UINT64_MAX) w.floor = 0;
    w.sent = c.delivery().frames_sent.take_window();
    w.shed = c.delivery().frames_shed.take_window();
    w.received = c.delivery().frames_offered.take_window();
    w.nokey = c.delivery().frames_nokey.take_window();
    w.bytes_shed = c.delivery().bytes_shed.exchange(0);
    w.bytes_sent = c.delivery().bytes_sent.take_window();
    const double secs = std::max(in.seconds, 0.001);
    w.cur_queue = c.delivery().queue_bytes.load();
    w.prev_queue = prev_queue;
    w.wire_fps = rate_to_u64(double(w.sent) / secs);
    w.written = rate_to_u64(double(w.bytes_sent + w.bytes_shed) * 8 / secs);
    double acked_bytes = double(w.bytes_sent) + double(w.prev_queue) - double(w.cur_queue);
    w.acked = rate_to_u64(std::max(acked_bytes, 0.0) * 8 / secs);
    prev_queue = w.cur_queue;
    // With several data-channel viewers one queue says nothing about the others' links.
    if (c.delivery().sctp_viewers.load() <= 1) {
        const uint64_t noise = w.carry == 0 ? QUEUE_GROWTH_NOISE_BYTES
                                            : std::clamp<uint64_t>(bytes_in_50ms(w.carry), 1,
                                                                   QUEUE_GROWTH_NOISE_BYTES);
        double grew = double(w.cur_queue) - double(w.prev_queue) + double(w.bytes_shed);
        w.queue_grew = grew > double(noise);
    }

    if (in.tier >= c.rate().tier_floor.load()) c.rate().starve_steps = 0;
    w.low = minus_or_zero(c.rate().tier_floor.load(), c.rate().starve_steps.load());
    uint64_t grace = c.rate().quality_grace.load();
    if (grace > 0) c.rate().quality_grace = grace - 1;
    w.grace = grace != 0;
    w.overloaded = in.encode_avg_ms > OVERLOAD_SHARE * double(in.frame_interval_ms);
    return w;
}

// ---- RTP controller: the viewers' REMB and loss reports steer the target and the tier. ----

// What the viewers' feedback says about one window.
struct RtpReading {
    FeedbackSnapshot feedback;
    bool remb_fresh = false;
    bool bad_loss = false;
    bool low_loss = false;
    uint64_t offered = 0;      // the rate offered to each viewer
    uint64_t safe = 0;         // a share of the REMB, at least the floor; 0 without a REMB
    uint64_t measured = 0;     // the REMB or the offered rate, whichever is less; 0 without one
    bool remb_short = false;   // the viewers estimate clearly less than they were offered
    bool constrained = false;  // the target or the tier wants more than the REMB makes safe
    bool keeping_up = false;   // a good constrained window whose REMB covers the offer
    bool step_up_ready = false;
    // The rate a tier step up is judged by.
    uint64_t step_rate() const { return keeping_up ? measured : safe; }
};

RtpReading read_rtp_window(PipelineControl& c, const WindowInput& in, const Window& w,
                           uint64_t target) {
    RtpReading r;
    const FeedbackSnapshot& s = r.feedback = health_snapshot(c, in.now_ms);
    r.remb_fresh = s.remb_seq > c.rate().seen_remb_seq.load();
    const bool loss_fresh = s.loss_seq > c.rate().seen_loss_seq.load();
    atomic_raise(c.rate().seen_remb_seq, s.remb_seq);
    atomic_raise(c.rate().seen_loss_seq, s.loss_seq);
    r.bad_loss = loss_fresh && s.loss_q8 >= BAD_LOSS_Q8;
    r.low_loss = loss_fresh && s.loss_q8 < LOW_LOSS_Q8;
    r.offered = w.written / std::max<uint64_t>(c.rtp_viewers(), 1);
    if (!s.has_remb) return r;

    const uint64_t t = in.tier, remb = s.remb_bps;
    r.safe = std::max(percent(remb, SAFE_REMB_PCT), MIN_BITRATE);
    r.measured = std::min(remb, r.offered);
    r.remb_short = r.remb_fresh && in.idrs == 0 &&
                   100 * r.offered >= REMB_SHORT_MIN_OFFER_PCT * target &&
                   100 * remb < KEEPING_UP_PCT * r.offered;
    r.constrained = target > r.safe || SAFE_REMB[t] > r.safe;
    const bool good = r.constrained && in.idrs == 0 && r.offered >= 1 && s.all_remb_fresh &&
                      r.remb_fresh && r.low_loss && !w.overloaded && !r.bad_loss && !r.remb_short;
    r.keeping_up = good && 100 * remb >= KEEPING_UP_PCT * r.offered;
    r.step_up_ready = r.keeping_up && t < TIER_NATIVE && r.measured >= STEP_UP_RATE[t];
    return r;
}

// A healthy constrained window climbs toward what the viewers keep up with. True when it goes
// on to the evaluation: a step up may be due, or the encoder is overloaded.
bool climb_toward_remb(RateState& rate, const WindowInput& in, const Window& w, const RtpReading& r,
                       uint64_t& target) {
    if (r.remb_fresh && !w.overloaded) rate.bad_windows = 0;
    if (r.keeping_up) {
        atomic_raise(rate.clean_bps, saturate_u32(r.measured));
        const uint64_t cap = std::min(percent(r.offered, RTP_HEADROOM_PCT), cap_of(in.tier));
        if (target < cap) target = std::min(target + PROBE_STEP_BPS, cap);
    }
    return r.step_up_ready || w.overloaded;
}

// Evaluation: loss, overload or short REMBs cut the target, and held long enough give up a
// tier; clean windows count toward the next tier. False when the target is left as it was.
bool evaluate_rtp_window(RateState& rate, const WindowInput& in, const Window& w,
                         const RtpReading& r, uint64_t& target, uint64_t& good) {
    const FeedbackSnapshot& s = r.feedback;
    const uint64_t t = in.tier;
    const bool short_and_constrained = r.remb_short && r.constrained;
    bool drop = false;
    if (short_and_constrained) {
        good = 0;
        drop = rate.bad_windows.fetch_add(1) + 1 >= REMB_SHORT_DROP_WINDOWS;
    }
    // The belief follows the REMB, but a constrained window's REMB only once it held bad.
    if (r.remb_fresh &&
        !(r.constrained && (rate.bad_windows.load() < BAD_WINDOWS_TO_STEP_DOWN || w.grace)))
        rate.carry_bps = saturate_u32(s.remb_bps);
    if (drop && target > r.safe) target = r.safe;
    if (w.overloaded)
        target = std::max(percent(target, OVERLOAD_KEEP_PCT), MIN_BITRATE);
    else if (r.bad_loss)
        target = std::max(percent(target, LOSS_KEEP_PCT), MIN_BITRATE);
    else if (!r.keeping_up && r.remb_fresh && r.low_loss && s.all_remb_fresh)
        target = std::min(target + PROBE_STEP_BPS, r.safe);

    const bool cause = r.bad_loss || drop || w.overloaded;
    if (short_and_constrained && !cause) return false;
    const std::string loss_text = s.has_loss ? std::to_string(s.loss_q8) : std::string("—");
    if (cause) {
        rate.clean_bps = 0;
        good = 0;
        if (!short_and_constrained) rate.bad_windows.fetch_add(1);
        if (!w.grace && t > w.low && rate.bad_windows.load() >= BAD_WINDOWS_TO_STEP_DOWN) {
            const uint64_t bad = rate.bad_windows.load();
            rate.tier = t - 1;
            rate.bad_windows = 0;
            rate.step_up_hold = STEP_UP_HOLD;
            target = std::min(target, cap_of(t - 1));
            ZR_INFO(LOG,
                    "RTP feedback held bad for {} windows (REMB {} kbps, loss {}/256, encoder "
                    "overloaded {}) — {} → {} at 30 fps",
                    bad, kbps_or_absent(s.has_remb, s.remb_bps), loss_text, w.overloaded,
                    name_of(t), name_of(t - 1));
        }
        return true;
    }
    if (r.remb_fresh && r.low_loss && s.all_remb_fresh) {
        rate.bad_windows = 0;
        if (good < UINT64_MAX) ++good;
    }
    if (rate.step_up_hold.load() > 0) {
        rate.step_up_hold.fetch_sub(1);
    } else if (!w.grace && t < rate.tier_ceiling.load() && good >= RTP_GOOD_TO_STEP_UP &&
               r.step_rate() >= STEP_UP_RATE[t]) {
        rate.tier = t + 1;
        good = 0;
        target = std::min(target, cap_of(t + 1));
        ZR_INFO(LOG, "RTP receiver sustained {} kbps with loss {}/256 — {} → {} at 30 fps",
                s.has_remb ? s.remb_bps / 1000 : 0, loss_text, name_of(t), name_of(t + 1));
    }
    return true;
}

// Apply: the target within the tier now in force (when asked), the floor and the profile's cap.
void store_rtp_target(RateState& rate, const QualityProfileRow& prof, uint64_t target,
                      bool within_tier) {
    if (within_tier) target = std::min(target, cap_of(rate.tier.load()));
    target = std::max(target, MIN_BITRATE);
    target = std::min<uint64_t>(target, prof.bitrate_cap);
    rate.target_bitrate = saturate_u32(target);
}

void rtp_controller(PipelineControl& c, const WindowInput& in, const Window& w, uint64_t& good) {
    const QualityProfileRow& prof = profile_row(c.rate().quality_profile.load());
    take_paint_report(c);  // paint reports steer the data-channel controller only
    c.rate().frame_rate = prof.max_fps;
    uint64_t target = c.rate().target_bitrate.load();
    const RtpReading r = read_rtp_window(c, in, w, target);
    if (r.constrained && !r.bad_loss && !r.remb_short &&
        !climb_toward_remb(c.rate(), in, w, r, target))
        return store_rtp_target(c.rate(), prof, target, false);
    if (evaluate_rtp_window(c.rate(), in, w, r, target, good))
        store_rtp_target(c.rate(), prof, target, true);
}

// ---- Data-channel controller: no receiver estimate, so it believes only rates it saw the link
// carry (`carry_bps`), probes above them while the queue stays short and backs off when it
// grows or the frames do not get through. ----

enum class Cause { none, shed, nokey, blocked, dark };

std::string_view cause_name(Cause c) {
    switch (c) {
        case Cause::shed:
            return "Shed";
        case Cause::nokey:
            return "NoKey";
        case Cause::blocked:
            return "Blocked";
        case Cause::dark:
            return "Dark";
        default:
            return "None";
    }
}

// What one window says about the data channel's link and the viewer.
struct DcReading {
    uint64_t drain_ms = 0;  // the queue's drain time at the believed rate
    bool keyframe_in_flight = false;
    uint64_t excess_ms = 0;     // the queue floor's delay beyond the base delay
    uint64_t took_bps = 0;      // the fastest rate the link was seen to take
    uint64_t acked_bps = 0;     // the acked rate, 0 while a keyframe is in flight
    uint32_t painted_fps = 0;   // from the paint report taken
    bool paint_slow = false;    // the viewer painted less than half of what arrived
    bool dark = false;          // the viewer painted almost nothing while frames left on time
    bool sent_short = false;    // frames the video thread offered did not reach the wire
    uint64_t blocked = 0;       // frames neither sent, shed nor waiting for a keyframe
    Cause cause = Cause::none;  // why frames were starving
};

// Keeps the send queue's delay of a window without a keyframe and makes the smallest of the
// recent ones the base delay.
void note_queue_delay(RateState& rate, uint64_t delay_ms) {
    std::lock_guard lk(rate.delay_mu);
    rate.delay_history.push_back(saturate_u32(delay_ms));
    while (rate.delay_history.size() > DELAY_HISTORY) rate.delay_history.pop_front();
    uint32_t least = *std::min_element(rate.delay_history.begin(), rate.delay_history.end());
    rate.base_delay_ms = std::min(least, MAX_BASE_DELAY_MS);
}

DcReading read_data_channel_window(PipelineControl& c, const WindowInput& in, const Window& w) {
    DcReading r;
    const uint64_t carry = w.carry, clean = c.rate().clean_bps.load();
    const uint64_t queue = c.delivery().queue_bytes.load();
    if (queue != 0 && std::max(carry, clean) != 0)
        r.drain_ms = std::min<uint64_t>(drain_ms(queue, std::max(carry, clean)), UINT32_MAX);
    r.keyframe_in_flight = in.idrs > 0 || r.drain_ms > in.ms_since_idr;

    if (w.sent > 0 && !r.keyframe_in_flight && w.floor != 0 && w.acked != 0)
        note_queue_delay(c.rate(), drain_ms(w.floor, w.acked));
    const uint64_t base = c.rate().base_delay_ms.load();
    r.excess_ms = carry == 0 ? 0 : minus_or_zero(drain_ms(w.floor, carry), base);

    const uint64_t keyframe_peak = c.delivery().window_peak_bps.exchange(0);
    // With several data-channel viewers one link's figures do not speak for the others.
    if (c.delivery().sctp_viewers.load() <= 1) {
        r.took_bps = std::max(w.acked, keyframe_peak);
        r.acked_bps = r.keyframe_in_flight ? 0 : w.acked;
    }

    auto [pending, painted] = take_paint_report(c);
    r.painted_fps = painted;
    if (pending) {
        r.paint_slow =
            painted != 0 && w.wire_fps >= PAINT_SLOW_MIN_FPS && 2 * uint64_t(painted) < w.wire_fps;
        const uint64_t age = minus_or_zero(in.now_ms, c.last_paint_ms());
        const uint64_t idr_settled_ms = std::min<uint64_t>(c.paint_age_ms(), PAINT_AGE_CAP_MS) +
                                        age + r.drain_ms + DARK_SETTLE_MS;
        r.dark = w.sent >= MIN_FRAMES_TO_JUDGE && age < PAINT_REPORT_STALE_MS &&
                 100 * uint64_t(painted) < DARK_PAINT_PCT * w.sent && in.idrs == 0 &&
                 !r.keyframe_in_flight && in.ms_since_idr > idr_settled_ms;
    }
    r.sent_short = w.received >= MIN_FRAMES_TO_JUDGE && 100 * w.sent < SENT_SHORT_PCT * w.received;
    r.blocked = minus_or_zero(w.received, w.sent + w.shed + w.nokey);

    if (r.sent_short) {
        if (w.shed >= w.nokey && w.shed >= r.blocked)
            r.cause = Cause::shed;
        else if (w.nokey >= r.blocked)
            r.cause = Cause::nokey;
        else
            r.cause = Cause::blocked;
    } else if (r.dark) {
        r.cause = Cause::dark;
    }
    if (r.cause == Cause::shed) c.rate().starving_shed.fetch_add(1);
    if (r.cause == Cause::nokey) c.rate().starving_nokey.fetch_add(1);
    if (r.cause == Cause::blocked) c.rate().starving_blocked.fetch_add(1);
    return r;
}

// Decide and apply for one window of the data-channel controller. The decision is a chain of
// steps, each naming the next; a tier step down for starving or a dark viewer ends it at once.
class DataChannelWindow {
  public:
    DataChannelWindow(PipelineControl& c, const WindowInput& in, const Window& w, uint64_t& good)
        : c_(c),
          rate_(c.rate()),
          w_(w),
          good_(good),
          tier_(in.tier),
          prof_(profile_row(rate_.quality_profile.load())),
          target_(rate_.target_bitrate.load()),
          fps_(std::clamp<uint64_t>(rate_.frame_rate.load(), prof_.min_fps, prof_.max_fps)),
          carry_(w.carry),
          clean_(rate_.clean_bps.load()),
          r_(read_data_channel_window(c, in, w)) {}

    void run() {
        Step step = route();
        while (step != Step::carry && step != Step::done) step = next(step);
        if (step == Step::done) return;
        update_belief();
        limit_to_belief();
        store();
    }

  private:
    enum class Step { dark_check, count_good, reliable, congested, hold, probe, carry, done };

    Step next(Step s) {
        switch (s) {
            case Step::dark_check:
                return dark_check();
            case Step::count_good:
                return count_good();
            case Step::reliable:
                return reliable();
            case Step::congested:
                return congested();
            case Step::hold:
                return hold();
            case Step::probe:
                return probe();
            default:
                return s;
        }
    }

    // Starving windows count toward a step down unless a keyframe explains them; a window
    // without a cause goes by its excess delay while a keyframe is in flight.
    Step route() {
        if (r_.cause != Cause::none) {
            log_starving();
            if (r_.keyframe_in_flight) return Step::congested;
            const uint64_t bad = rate_.bad_windows.fetch_add(1) + 1;
            if (!w_.grace && tier_ > w_.low && bad >= BAD_WINDOWS_TO_STEP_DOWN) {
                rate_.bad_windows = 0;
                ZR_INFO(LOG, "starved {}s at {} — dropping to {} so the frames fit", bad,
                        name_of(tier_), name_of(tier_ - 1));
                step_down();
                return Step::done;
            }
            return Step::dark_check;
        }
        if (!r_.keyframe_in_flight) {
            rate_.bad_windows = 0;
            return Step::dark_check;
        }
        if (!w_.overloaded && r_.excess_ms <= CONGESTED_EXCESS_MS)
            return r_.excess_ms < PROBE_EXCESS_MS ? Step::probe : Step::hold;
        return Step::congested;
    }

    void log_starving() {
        ZR_INFO(LOG,
                "starving [{}]: {}/{} reached the wire ({} fps), viewer painted {} — shed {}, "
                "waiting-for-keyframe {}, blocked {}, queue floor {} KB / PEAK {} KB (limit {} KB) "
                "(session totals: shed {}, nokey {}, blocked {})",
                cause_name(r_.cause), w_.sent, w_.received, w_.wire_fps, r_.painted_fps, w_.shed,
                w_.nokey, r_.blocked, w_.floor / 1024, w_.peak / 1024, SHED_QUEUE_BYTES / 1024,
                rate_.starving_shed.load(), rate_.starving_nokey.load(),
                rate_.starving_blocked.load());
    }

    // A viewer dark for several windows gives up a tier (below the picked quality if it must);
    // then the window's delay and delivery choose how the target moves.
    Step dark_check() {
        if (r_.cause == Cause::dark) {
            const uint64_t dark = rate_.dark_windows.fetch_add(1) + 1;
            if (tier_ != 0 && dark > DARK_WINDOWS_TOLERATED) {
                if (!w_.grace) {
                    rate_.dark_windows = 0;
                    const bool below = tier_ <= w_.low;
                    if (below) rate_.starve_steps.fetch_add(1);
                    ZR_INFO(LOG,
                            "the viewer painted {} of {} frames for {} windows while everything "
                            "left here on time — dropping {} → {}{}",
                            r_.painted_fps, w_.sent, dark, name_of(tier_), name_of(tier_ - 1),
                            below ? " (below the quality you picked, until the picture comes back)"
                                  : "");
                    step_down();
                    return Step::done;
                }
                ZR_INFO(LOG,
                        "the viewer has painted almost nothing for {} windows, but a quality pick "
                        "is still inside its grace — holding {} one more window",
                        dark, name_of(tier_));
            }
        } else {
            rate_.dark_windows = 0;
        }
        if (w_.overloaded || r_.excess_ms > CONGESTED_EXCESS_MS || r_.sent_short || r_.dark)
            return Step::reliable;
        if (r_.excess_ms < PROBE_EXCESS_MS) return Step::count_good;
        return Step::hold;
    }

    // A short queue counts the window good when the link took at least half the target and the
    // viewer painted what it got.
    Step count_good() {
        const bool wire_lossy =
            w_.received >= MIN_FRAMES_TO_JUDGE && GOOD_SENT_PCT * w_.received > 100 * w_.sent;
        if (wire_lossy)
            good_ = 0;
        else if (100 * r_.acked_bps >= GOOD_ACKED_PCT * target_)
            good_ = r_.paint_slow ? 0 : good_ + 1;
        return Step::probe;
    }

    // Above the reliable tier, trouble gives back a tier rather than the frame rate.
    Step reliable() {
        const uint64_t remembered = good_;
        good_ = 0;
        if (w_.grace || tier_ != TIER_NATIVE || w_.low > TIER_1440P) return Step::congested;
        rate_.tier = TIER_1440P;
        target_ = std::min(target_, cap_of(TIER_1440P));
        fps_ = prof_.max_fps;
        good_ = remembered > 0 ? remembered - 1 : 0;
        ZR_INFO(LOG,
                "above the reliable tier and {} — giving back {} for {} rather than spending "
                "the frame rate ({} of {} good windows kept)",
                cause_name(r_.cause), name_of(TIER_NATIVE), name_of(TIER_1440P), good_, remembered);
        return Step::carry;
    }

    // Congestion cuts the target; with the target already at the floor the tier goes.
    Step congested() {
        if (target_ > MIN_BITRATE) {
            target_ = std::max(percent(target_, CONGESTED_KEEP_PCT), MIN_BITRATE);
        } else if (tier_ <= w_.low || w_.grace) {
            // Nothing left to give: the picked quality or its grace holds the tier.
        } else if (r_.cause == Cause::nokey) {
            // The keyframes themselves do not fit: half the lower tier's cap gets them through.
            rate_.tier = tier_ - 1;
            target_ = cap_of(tier_ - 1) / 2;
            fps_ = prof_.max_fps;
        } else {
            rate_.tier = tier_ - 1;
            target_ = std::min(target_, cap_of(tier_ - 1));
            rate_.step_up_hold = STEP_UP_HOLD;
            ZR_INFO(LOG, "congested [{}] → {} (bitrate spent; frame rate held at {})",
                    cause_name(r_.cause), name_of(tier_ - 1), fps_);
        }
        return Step::carry;
    }

    Step hold() {
        good_ = good_ > 0 ? good_ - 1 : 0;
        return Step::carry;
    }

    // The target rises toward the tier's cap and the carried rate; enough good windows win back
    // the frame rate first, then the next tier.
    Step probe() {
        const uint64_t half_cap =
            cap_of(std::min<uint64_t>(tier_ + 1, TIER_NATIVE)) / STEP_UP_NEED_CAP_DIVISOR;
        uint64_t need_fps, need_rate;
        if (rate_.prefer_sharp.load() == 0) {
            need_fps = prof_.max_fps;
            need_rate = half_cap;
        } else {
            need_fps = std::min<uint64_t>(prof_.max_fps, SHARP_NEED_FPS);
            need_rate = std::max<uint64_t>(fps_, 1) * half_cap / CAP_FPS;
        }
        const uint64_t hold_left = rate_.step_up_hold.load();
        if (hold_left > 0) rate_.step_up_hold = hold_left - 1;
        const uint64_t cap = cap_of(tier_);
        uint64_t up = target_;
        if (target_ < cap && c_.delivery().sctp_senders.load() > 0)
            up = std::min(
                target_ + std::max(percent_of_hundredths(carry_, PROBE_STEP_PCT), PROBE_STEP_BPS),
                cap);
        if (carry_ != 0) up = std::max(up, std::min(carry_, cap));
        if (fps_ < prof_.max_fps && good_ > GOOD_BEFORE_FPS_STEP) {
            fps_ = std::min<uint64_t>(fps_ + FPS_STEP, prof_.max_fps);
            good_ = 0;
        } else if (up >= need_rate && tier_ < rate_.tier_ceiling.load() && hold_left == 0 &&
                   !w_.grace && fps_ >= need_fps) {
            if (tier_ < TIER_1440P && good_ >= DC_GOOD_TO_STEP_UP) {
                rate_.tier = tier_ + 1;
                good_ = 0;
            } else if (tier_ == TIER_1440P &&
                       good_ >= (rate_.high_tier_seen.load() ? DC_GOOD_TO_STEP_UP
                                                             : DC_GOOD_TO_FIRST_NATIVE)) {
                rate_.tier = TIER_NATIVE;
                rate_.high_tier_seen = 1;
                good_ = 0;
            }
        }
        target_ = up;
        return Step::carry;
    }

    // The belief: a growing queue cuts the carried rate toward what was acked (unless the window
    // never offered the lower rate), a link that took everything raises it; the clean rate and
    // the refusal mark follow.
    void update_belief() {
        const uint64_t kb_floor = w_.floor / 1024, kb_peak = w_.peak / 1024;
        const uint64_t acked = r_.acked_bps;
        if (!r_.keyframe_in_flight && w_.queue_grew && acked != 0) {
            const uint64_t base = carry_ != 0 ? carry_ : std::max(target_, MIN_BITRATE);
            uint64_t belief =
                acked < base ? std::max(base - percent_of_hundredths(base, CARRY_CUT_PCT), acked)
                             : std::min(base + percent_of_hundredths(base, CARRY_RAISE_PCT), acked);
            belief = std::max(belief, clean_);
            if (belief < base && w_.shed == 0 &&
                w_.written < belief + percent_of_hundredths(belief, UNTESTED_MARGIN_PCT)) {
                ZR_DEBUG(LOG,
                         "carry: NOT cutting to {} kbps — this window handed the link only {} "
                         "kbps, so nothing in it tested that level (acked {} kbps of {} offered, "
                         "queue floor {} KB / peak {} KB); belief holds at {} kbps",
                         belief / 1000, w_.written / 1000, acked / 1000, target_ / 1000, kb_floor,
                         kb_peak, carry_ / 1000);
            } else {
                if (belief != carry_)
                    ZR_DEBUG(LOG,
                             "carry: the link took {} kbps of the {} kbps offered and refused the "
                             "rest (queue floor {} KB / peak {} KB) → {} kbps (was {} kbps)",
                             acked / 1000, target_ / 1000, kb_floor, kb_peak, belief / 1000,
                             carry_ / 1000);
                rate_.carry_bps = saturate_u32(belief);
            }
        } else if (!w_.queue_grew && r_.took_bps != 0 && !r_.dark &&
                   r_.took_bps > rate_.carry_bps.load()) {
            ZR_DEBUG(LOG,
                     "carry: the link took all {} kbps it was offered{} → {} kbps (was {} kbps)",
                     r_.took_bps / 1000, r_.keyframe_in_flight ? " (carrying a refresh)" : "",
                     r_.took_bps / 1000, rate_.carry_bps.load() / 1000);
            rate_.carry_bps = saturate_u32(r_.took_bps);
        }

        if (!w_.queue_grew && r_.took_bps != 0) {
            atomic_raise(rate_.clean_bps, saturate_u32(r_.took_bps));
        } else if (w_.queue_grew && !r_.keyframe_in_flight) {
            const uint32_t clean = rate_.clean_bps.load();
            rate_.clean_bps = uint32_t(clean - percent_of_hundredths(clean, CLEAN_DECAY_PCT));
        }

        if (r_.keyframe_in_flight) return;
        const uint32_t mark = rate_.refuse_mark.load();
        if (w_.queue_grew && acked > 0 && acked < target_) {
            rate_.refuse_mark =
                saturate_u32(mark == 0 ? target_ : std::min<uint64_t>(mark, target_));
            rate_.refuse_mark_age = 0;
        } else if (mark != 0) {
            if (carry_ >= mark || rate_.refuse_mark_age.fetch_add(1) + 1 >= REFUSE_MARK_WINDOWS) {
                rate_.refuse_mark = 0;
                rate_.refuse_mark_age = 0;
            }
        }
    }

    // The target stays a little above the belief and below any rate the link refused.
    void limit_to_belief() {
        uint64_t limit = UINT64_MAX;
        if (carry_ != 0) limit = carry_ + percent_of_hundredths(carry_, CARRY_HEADROOM_PCT);
        if (const uint64_t mark = rate_.refuse_mark.load(); mark != 0)
            limit = std::max(
                std::min(mark - percent_of_hundredths(mark, REFUSE_MARK_MARGIN_PCT), limit),
                MIN_BITRATE);
        target_ = std::min(target_, limit);
    }

    void store() {
        rate_.target_bitrate = saturate_u32(std::min<uint64_t>(
            std::min(std::max(target_, MIN_BITRATE), cap_of(tier_)), prof_.bitrate_cap));
        rate_.frame_rate = saturate_u32(std::clamp<uint64_t>(fps_, prof_.min_fps, prof_.max_fps));
    }

    // One tier down at the full frame rate, held there for a while.
    void step_down() {
        rate_.tier = tier_ - 1;
        rate_.target_bitrate = saturate_u32(std::min(target_, cap_of(tier_ - 1)));
        rate_.frame_rate = prof_.max_fps;
        rate_.step_up_hold = STEP_UP_HOLD;
    }

    PipelineControl& c_;
    RateState& rate_;
    const Window& w_;
    uint64_t& good_;
    const uint64_t tier_;
    const QualityProfileRow& prof_;
    uint64_t target_;
    uint64_t fps_;          // the frame rate, within the profile
    const uint64_t carry_;  // the carried rate believed at the window's start
    const uint64_t clean_;  // the clean rate at the window's start
    const DcReading r_;
};

}  // namespace

WindowResult WindowController::close_window(PipelineControl& c, const WindowInput& in) {
    const Window w = take_window(c, in, prev_queue_);
    if (c.rtp_viewers() > 0)
        rtp_controller(c, in, w, good_);
    else
        DataChannelWindow(c, in, w, good_).run();
    return WindowResult{w.floor, true};
}

}  // namespace zr
