#include "video/rate_control.hpp"

#include <algorithm>
#include <string>

#include "util/logging.hpp"

namespace zr {

namespace {

constexpr const char* LOG = "zr_agent::video";
// History of send-queue drain times kept for the base delay (windows).
constexpr size_t DELAY_HISTORY = 30;
// Largest base delay believed (ms).
constexpr uint32_t MAX_BASE_DELAY_MS = 1200;
// Windows during which no step up follows a step down.
constexpr uint64_t STEP_UP_HOLD = 30;
// Excess queue delay below which the link is probed upward, and above which it is congested (ms).
constexpr uint64_t PROBE_EXCESS_MS = 80;
constexpr uint64_t CONGESTED_EXCESS_MS = 250;
// Windows a refusal mark is kept while the carried rate stays below it.
constexpr uint64_t REFUSE_MARK_WINDOWS = 30;

uint64_t cap_of(uint64_t t) {
    return tier_row(t).bitrate_cap;
}
std::string_view name_of(uint64_t t) {
    return tier_row(t).name;
}

uint64_t sub0(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

uint32_t to_u32(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
}

std::string kbps_or_absent(bool has, uint64_t bps) {
    return has ? std::to_string(bps / 1000) : std::string("—");
}

struct Window {
    uint64_t peak, floor, sent, shed, received, nokey, bytes_shed, bytes_sent;
    uint64_t cur_queue, prev_queue;
    uint64_t wire_fps, written, acked;
    bool queue_grew;
    uint64_t carry;  // carry_bps at the window's start
    uint64_t low;
    bool grace;
    bool overloaded;
};

}  // namespace

uint64_t rate_to_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return uint64_t(v);
}

namespace {

void rtp_controller(PipelineControl& c, const WindowInput& in, const Window& w, uint64_t& good) {
    const uint64_t t = in.tier;
    const auto& prof = profile_row(c.rate().quality_profile.load());
    take_paint_report(c);
    c.rate().frame_rate = prof.max_fps;
    FeedbackSnapshot s = health_snapshot(c, in.now_ms);
    const bool remb_fresh = s.remb_seq > c.rate().seen_remb_seq.load();
    const bool loss_fresh = s.loss_seq > c.rate().seen_loss_seq.load();
    atomic_raise(c.rate().seen_remb_seq, s.remb_seq);
    atomic_raise(c.rate().seen_loss_seq, s.loss_seq);
    const bool bad_loss = loss_fresh && s.loss_q8 >= 26;
    const bool low_loss = loss_fresh && s.loss_q8 < 4;
    const uint64_t r = w.written / std::max<uint64_t>(c.rtp_viewers(), 1);
    uint64_t x = c.rate().target_bitrate.load();

    const uint64_t e = s.remb_bps;
    uint64_t safe = 0, measure = 0;
    bool remb_short = false, constrained = false, is_good = false, keeping_up = false,
         step_ready = false;
    if (s.has_remb) {
        safe = std::max<uint64_t>(e * 85 / 100, MIN_BITRATE);
        measure = std::min(e, r);
        remb_short = remb_fresh && in.idrs == 0 && r * 100 >= x * 50 && e * 100 < r * 90;
        constrained = x > safe || SAFE_REMB[t] > safe;
        is_good = constrained && in.idrs == 0 && r >= 1 && s.all_remb_fresh && remb_fresh &&
                  low_loss && !w.overloaded && !bad_loss && !remb_short;
        keeping_up = is_good && e * 100 >= r * 90;
        step_ready = keeping_up && t < 3 && measure >= STEP_UP_RATE[t];
    }

    auto finish = [&](bool limit_to_tier) {
        if (limit_to_tier) x = std::min(x, cap_of(c.rate().tier.load()));
        x = std::max(x, MIN_BITRATE);
        x = std::min<uint64_t>(x, prof.bitrate_cap);
        c.rate().target_bitrate = to_u32(x);
    };

    uint64_t step_rate = safe;
    if (constrained && !bad_loss && !remb_short) {
        if (remb_fresh && !w.overloaded) c.rate().bad_windows = 0;
        if (keeping_up) {
            atomic_raise(c.rate().clean_bps, to_u32(measure));
            uint64_t cap = std::min(r * 115 / 100, cap_of(t));
            if (x < cap) x = std::min(x + 750'000, cap);
        }
        if (!step_ready && !w.overloaded) return finish(false);
        step_rate = keeping_up ? measure : safe;
    }

    // Evaluation.
    bool counted = false, drop = false;
    if (remb_short && constrained) {
        good = 0;
        uint64_t n = c.rate().bad_windows.fetch_add(1) + 1;
        counted = true;
        drop = n >= 2;
    }
    if (remb_fresh && !(constrained && (c.rate().bad_windows.load() < 3 || w.grace)))
        c.rate().carry_bps = to_u32(e);
    if (drop && x > safe) x = safe;
    if (w.overloaded)
        x = std::max<uint64_t>(x * 3 / 4, MIN_BITRATE);
    else if (bad_loss)
        x = std::max<uint64_t>(x * 85 / 100, MIN_BITRATE);
    else if (!keeping_up && remb_fresh && low_loss && s.all_remb_fresh)
        x = std::min(x + 750'000, safe);

    const bool cause = bad_loss || drop || w.overloaded;
    if (remb_short && constrained && !cause) return;
    const std::string loss_text = s.has_loss ? std::to_string(s.loss_q8) : std::string("—");
    if (cause) {
        c.rate().clean_bps = 0;
        good = 0;
        if (!counted) c.rate().bad_windows.fetch_add(1);
        if (!w.grace && t > w.low && c.rate().bad_windows.load() >= 3) {
            uint64_t bad = c.rate().bad_windows.load();
            c.rate().tier = t - 1;
            c.rate().bad_windows = 0;
            c.rate().step_up_hold = STEP_UP_HOLD;
            x = std::min(x, cap_of(t - 1));
            ZR_INFO(LOG,
                    "RTP feedback held bad for {} windows (REMB {} kbps, loss {}/256, encoder "
                    "overloaded {}) — {} → {} at 30 fps",
                    bad, kbps_or_absent(s.has_remb, e), loss_text, w.overloaded, name_of(t),
                    name_of(t - 1));
        }
        return finish(true);
    }
    if (remb_fresh && low_loss && s.all_remb_fresh) {
        c.rate().bad_windows = 0;
        if (good < UINT64_MAX) ++good;
    }
    if (c.rate().step_up_hold.load() > 0) {
        c.rate().step_up_hold.fetch_sub(1);
    } else if (!w.grace && t < c.rate().tier_ceiling.load() && good >= 15 &&
               step_rate >= STEP_UP_RATE[t]) {
        c.rate().tier = t + 1;
        good = 0;
        x = std::min(x, cap_of(t + 1));
        ZR_INFO(LOG, "RTP receiver sustained {} kbps with loss {}/256 — {} → {} at 30 fps",
                s.has_remb ? e / 1000 : 0, loss_text, name_of(t), name_of(t + 1));
    }
    finish(true);
}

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

void sctp_controller(PipelineControl& c, const WindowInput& in, const Window& w, uint64_t& good) {
    const uint64_t t = in.tier;
    const auto& prof = profile_row(c.rate().quality_profile.load());
    const uint64_t pmax = prof.max_fps, pmin = prof.min_fps;
    uint64_t x = c.rate().target_bitrate.load();
    uint64_t fps = std::clamp<uint64_t>(c.rate().frame_rate.load(), pmin, pmax);
    const uint64_t C = w.carry;
    const uint64_t clean = c.rate().clean_bps.load();
    const uint64_t queue = c.delivery().queue_bytes.load();

    uint64_t drain = 0;
    if (queue != 0 && std::max(C, clean) != 0)
        drain = std::min<uint64_t>(queue * 8000 / std::max(C, clean), UINT32_MAX);
    const bool kf = in.idrs > 0 || drain > in.ms_since_idr;

    if (w.sent > 0 && !kf && w.floor != 0 && w.acked != 0) {
        std::lock_guard lk(c.rate().delay_mu);
        c.rate().delay_history.push_back(to_u32(w.floor * 8000 / w.acked));
        while (c.rate().delay_history.size() > DELAY_HISTORY) c.rate().delay_history.pop_front();
        uint32_t m =
            *std::min_element(c.rate().delay_history.begin(), c.rate().delay_history.end());
        c.rate().base_delay_ms = std::min(m, MAX_BASE_DELAY_MS);
    }
    const uint64_t base = c.rate().base_delay_ms.load();
    const uint64_t excess = C == 0 ? 0 : sub0(w.floor * 8000 / C, base);

    uint64_t m_rate = 0, a_rate = 0;
    uint64_t peak = c.delivery().window_peak_bps.exchange(0);
    if (c.delivery().sctp_viewers.load() <= 1) {
        m_rate = std::max(w.acked, peak);
        a_rate = kf ? 0 : w.acked;
    }

    auto [pending, painted] = take_paint_report(c);
    bool paint_slow = false, dark = false;
    if (pending) {
        paint_slow = painted != 0 && w.wire_fps >= 10 && 2 * uint64_t(painted) < w.wire_fps;
        uint64_t last = c.last_paint_ms();
        uint64_t age = sub0(in.now_ms, last);
        dark = w.sent >= 10 && age < 3001 && 100 * uint64_t(painted) < 33 * w.sent &&
               in.idrs == 0 && !kf &&
               in.ms_since_idr > std::min<uint64_t>(c.paint_age_ms(), 1000) + age + drain + 1000;
    }
    const bool sent_short = w.received >= 10 && 100 * w.sent < 85 * w.received;
    const uint64_t blocked = sub0(w.received, w.sent + w.shed + w.nokey);

    Cause cause = Cause::none;
    if (sent_short) {
        if (w.shed >= w.nokey && w.shed >= blocked)
            cause = Cause::shed;
        else if (w.nokey >= blocked)
            cause = Cause::nokey;
        else
            cause = Cause::blocked;
    } else if (dark) {
        cause = Cause::dark;
    }
    if (cause == Cause::shed) c.rate().starving_shed.fetch_add(1);
    if (cause == Cause::nokey) c.rate().starving_nokey.fetch_add(1);
    if (cause == Cause::blocked) c.rate().starving_blocked.fetch_add(1);

    const uint64_t low = w.low;
    auto step_down = [&](uint64_t new_x) {
        c.rate().tier = t - 1;
        c.rate().target_bitrate = to_u32(new_x);
        c.rate().frame_rate = to_u32(pmax);
        c.rate().step_up_hold = STEP_UP_HOLD;
    };

    enum class Next { dark_check, congested, probe, probe_counted, hold, reliable, carry } next;
    if (cause != Cause::none) {
        ZR_INFO(LOG,
                "starving [{}]: {}/{} reached the wire ({} fps), viewer painted {} — shed {}, "
                "waiting-for-keyframe {}, blocked {}, queue floor {} KB / PEAK {} KB (limit {} KB) "
                "(session totals: shed {}, nokey {}, blocked {})",
                cause_name(cause), w.sent, w.received, w.wire_fps, painted, w.shed, w.nokey,
                blocked, w.floor / 1024, w.peak / 1024, 128, c.rate().starving_shed.load(),
                c.rate().starving_nokey.load(), c.rate().starving_blocked.load());
        if (kf) {
            next = Next::congested;
        } else {
            uint64_t bad = c.rate().bad_windows.fetch_add(1) + 1;
            if (!w.grace && t > low && bad >= 3) {
                c.rate().bad_windows = 0;
                ZR_INFO(LOG, "starved {}s at {} — dropping to {} so the frames fit", bad,
                        name_of(t), name_of(t - 1));
                step_down(std::min(x, cap_of(t - 1)));
                return;
            }
            next = Next::dark_check;
        }
    } else if (!kf) {
        c.rate().bad_windows = 0;
        next = Next::dark_check;
    } else if (!w.overloaded && excess <= CONGESTED_EXCESS_MS) {
        next = excess < PROBE_EXCESS_MS ? Next::probe : Next::hold;
    } else {
        next = Next::congested;
    }

    if (next == Next::dark_check) {
        if (cause == Cause::dark) {
            uint64_t n = c.rate().dark_windows.fetch_add(1) + 1;
            if (t != 0 && n > 4) {
                if (!w.grace) {
                    c.rate().dark_windows = 0;
                    bool below = t <= low;
                    if (below) c.rate().starve_steps.fetch_add(1);
                    ZR_INFO(LOG,
                            "the viewer painted {} of {} frames for {} windows while everything "
                            "left here on time — dropping {} → {}{}",
                            painted, w.sent, n, name_of(t), name_of(t - 1),
                            below ? " (below the quality you picked, until the picture comes back)"
                                  : "");
                    step_down(std::min(x, cap_of(t - 1)));
                    return;
                }
                ZR_INFO(LOG,
                        "the viewer has painted almost nothing for {} windows, but a quality pick "
                        "is still inside its grace — holding {} one more window",
                        n, name_of(t));
            }
        } else {
            c.rate().dark_windows = 0;
        }
        if (w.overloaded || excess > CONGESTED_EXCESS_MS || sent_short || dark)
            next = Next::reliable;
        else if (excess < PROBE_EXCESS_MS)
            next = Next::probe_counted;
        else
            next = Next::hold;
    }

    if (next == Next::probe_counted) {
        bool lossy_wire = w.received >= 10 && 95 * w.received > 100 * w.sent;
        if (lossy_wire)
            good = 0;
        else if (100 * a_rate >= 50 * x)
            good = paint_slow ? 0 : good + 1;
        next = Next::probe;
    }

    if (next == Next::reliable) {
        uint64_t remembered = good;
        good = 0;
        if (!w.grace && t == 3 && low <= 2) {
            c.rate().tier = 2;
            x = std::min<uint64_t>(x, cap_of(2));
            fps = pmax;
            good = remembered > 0 ? remembered - 1 : 0;
            ZR_INFO(LOG,
                    "above the reliable tier and {} — giving back {} for {} rather than spending "
                    "the frame rate ({} of {} good windows kept)",
                    cause_name(cause), "native", "1440p", good, remembered);
            next = Next::carry;
        } else {
            next = Next::congested;
        }
    }

    if (next == Next::congested) {
        if (x > MIN_BITRATE) {
            x = std::max<uint64_t>(x * 3 / 4, MIN_BITRATE);
        } else if (t <= low || w.grace) {
        } else if (cause == Cause::nokey) {
            c.rate().tier = t - 1;
            x = cap_of(t - 1) / 2;
            fps = pmax;
        } else {
            c.rate().tier = t - 1;
            x = std::min(x, cap_of(t - 1));
            c.rate().step_up_hold = STEP_UP_HOLD;
            ZR_INFO(LOG, "congested [{}] → {} (bitrate spent; frame rate held at {})",
                    cause_name(cause), name_of(t - 1), fps);
        }
        next = Next::carry;
    }

    if (next == Next::hold) {
        good = good > 0 ? good - 1 : 0;
        next = Next::carry;
    }

    if (next == Next::probe) {
        const uint64_t half_cap = cap_of(std::min<uint64_t>(t + 1, 3)) / 2;
        uint64_t need_fps, need_rate;
        if (c.rate().prefer_sharp.load() == 0) {
            need_fps = pmax;
            need_rate = half_cap;
        } else {
            need_fps = std::min<uint64_t>(pmax, 15);
            need_rate = std::max<uint64_t>(fps, 1) * half_cap / 30;
        }
        const uint64_t hold = c.rate().step_up_hold.load();
        if (hold > 0) c.rate().step_up_hold = hold - 1;
        uint64_t up = x;
        if (x < cap_of(t) && c.delivery().sctp_senders.load() > 0)
            up = std::min(x + std::max<uint64_t>(15 * (C / 100), 750'000), cap_of(t));
        if (C != 0) up = std::max(up, std::min(C, cap_of(t)));
        if (fps < pmax && good > 1) {
            fps = std::min(fps + 6, pmax);
            good = 0;
        } else if (up >= need_rate && t < c.rate().tier_ceiling.load() && hold == 0 && !w.grace &&
                   fps >= need_fps) {
            if (t < 2 && good >= 6) {
                c.rate().tier = t + 1;
                good = 0;
            } else if (t == 2 && good >= (c.rate().high_tier_seen.load() ? 6u : 25u)) {
                c.rate().tier = 3;
                c.rate().high_tier_seen = 1;
                good = 0;
            }
        }
        x = up;
    }

    // Carry: what the link is believed to take.
    const uint64_t kb_floor = w.floor / 1024, kb_peak = w.peak / 1024;
    if (!kf && w.queue_grew && a_rate != 0) {
        uint64_t b = C != 0 ? C : std::max(x, MIN_BITRATE);
        uint64_t n = a_rate < b ? std::max(b - 12 * (b / 100), a_rate)
                                : std::min(b + 25 * (b / 100), a_rate);
        n = std::max(n, clean);
        if (n < b && w.shed == 0 && w.written < n + 5 * (n / 100)) {
            ZR_DEBUG(LOG,
                     "carry: NOT cutting to {} kbps — this window handed the link only {} kbps, "
                     "so nothing in it tested that level (acked {} kbps of {} offered, queue "
                     "floor {} KB / peak {} KB); belief holds at {} kbps",
                     n / 1000, w.written / 1000, a_rate / 1000, x / 1000, kb_floor, kb_peak,
                     C / 1000);
        } else {
            if (n != C)
                ZR_DEBUG(LOG,
                         "carry: the link took {} kbps of the {} kbps offered and refused the "
                         "rest (queue floor {} KB / peak {} KB) → {} kbps (was {} kbps)",
                         a_rate / 1000, x / 1000, kb_floor, kb_peak, n / 1000, C / 1000);
            c.rate().carry_bps = to_u32(n);
        }
    } else if (!w.queue_grew && m_rate != 0 && !dark && m_rate > c.rate().carry_bps.load()) {
        ZR_DEBUG(LOG, "carry: the link took all {} kbps it was offered{} → {} kbps (was {} kbps)",
                 m_rate / 1000, kf ? " (carrying a refresh)" : "", m_rate / 1000,
                 c.rate().carry_bps.load() / 1000);
        c.rate().carry_bps = to_u32(m_rate);
    }
    if (!w.queue_grew && m_rate != 0) {
        atomic_raise(c.rate().clean_bps, to_u32(m_rate));
    } else if (w.queue_grew && !kf) {
        uint32_t cl = c.rate().clean_bps.load();
        c.rate().clean_bps = cl - 12 * (cl / 100);
    }
    if (!kf) {
        uint32_t mark = c.rate().refuse_mark.load();
        if (w.queue_grew && a_rate > 0 && a_rate < x) {
            c.rate().refuse_mark = to_u32(mark == 0 ? x : std::min<uint64_t>(mark, x));
            c.rate().refuse_mark_age = 0;
        } else if (mark != 0) {
            if (C >= mark) {
                c.rate().refuse_mark = 0;
                c.rate().refuse_mark_age = 0;
            } else if (c.rate().refuse_mark_age.fetch_add(1) + 1 >= REFUSE_MARK_WINDOWS) {
                c.rate().refuse_mark = 0;
                c.rate().refuse_mark_age = 0;
            }
        }
    }
    uint64_t limit = UINT64_MAX;
    if (C != 0) limit = C + 15 * (C / 100);
    if (uint64_t mark = c.rate().refuse_mark.load(); mark != 0)
        limit = std::max<uint64_t>(std::min(mark - 8 * (mark / 100), limit), MIN_BITRATE);
    x = std::min(x, limit);

    c.rate().target_bitrate =
        to_u32(std::min<uint64_t>(std::min(std::max(x, MIN_BITRATE), cap_of(t)), prof.bitrate_cap));
    c.rate().frame_rate = to_u32(std::clamp(fps, pmin, pmax));
}

}  // namespace

WindowResult WindowController::close_window(PipelineControl& c, const WindowInput& in) {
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
    w.prev_queue = prev_queue_;
    w.wire_fps = rate_to_u64(double(w.sent) / secs);
    w.written = rate_to_u64(double(w.bytes_sent + w.bytes_shed) * 8 / secs);
    double acked_bytes = double(w.bytes_sent) + double(w.prev_queue) - double(w.cur_queue);
    w.acked = rate_to_u64(std::max(acked_bytes, 0.0) * 8 / secs);
    prev_queue_ = w.cur_queue;
    if (c.delivery().sctp_viewers.load() <= 1) {
        uint64_t l = w.carry == 0 ? 16'000 : std::clamp<uint64_t>(5 * (w.carry / 800), 1, 16'000);
        double grew = double(w.cur_queue) - double(w.prev_queue) + double(w.bytes_shed);
        w.queue_grew = grew > double(l);
    }

    if (in.tier >= c.rate().tier_floor.load()) c.rate().starve_steps = 0;
    w.low = sub0(c.rate().tier_floor.load(), c.rate().starve_steps.load());
    uint64_t grace = c.rate().quality_grace.load();
    if (grace > 0) c.rate().quality_grace = grace - 1;
    w.grace = grace != 0;
    w.overloaded = in.encode_avg_ms > 0.9 * double(in.frame_interval_ms);

    if (c.rtp_viewers() > 0)
        rtp_controller(c, in, w, good_);
    else
        sctp_controller(c, in, w, good_);
    return WindowResult{w.floor, true};
}

}  // namespace zr
