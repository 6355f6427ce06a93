#include "control/control_channel.hpp"

#include <limits>
#include <thread>

#include "control/clipboard_hub.hpp"
#include "control/injector.hpp"
#include "control/power.hpp"
#include "control/printing.hpp"
#include "session/channel_wiring.hpp"
#include "session/receipt.hpp"
#include "util/clock.hpp"
#include "util/logging.hpp"
#include "util/runtime.hpp"
#include "util/stdout_lines.hpp"
#include "util/thread_name.hpp"
#include "video/send_loop.hpp"

namespace zr {
namespace {

constexpr const char* LOG = "zr_agent::control";

// Smallest viewport the viewer can report; smaller reports are noise.
constexpr uint64_t MIN_VIEWPORT_W = 160;
constexpr uint64_t MIN_VIEWPORT_H = 120;

const json* member(const json& j, std::string_view name) {
    auto it = j.find(name);
    return it == j.end() ? nullptr : &*it;
}
bool flag(const json& j, std::string_view name) {
    auto* v = member(j, name);
    return v && v->is_boolean() && v->get<bool>();
}
std::optional<std::string> text(const json& j, std::string_view name) {
    auto* v = member(j, name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}
std::optional<uint64_t> unsigned_int(const json& j, std::string_view name) {
    auto* v = member(j, name);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    auto s = v->get<int64_t>();
    if (s < 0) return std::nullopt;
    return static_cast<uint64_t>(s);
}
std::optional<int64_t> signed_int(const json& j, std::string_view name) {
    auto* v = member(j, name);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
}
double number(const json& j, std::string_view name) {
    auto* v = member(j, name);
    return v && v->is_number() ? v->get<double>() : 0.0;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

enum class Gate { open, view, control, clipboard, power, printing };

std::optional<Gate> gate_of(std::string_view t) {
    static const std::map<std::string_view, Gate> GATES{
        {"lock", Gate::control},
        {"blank", Gate::control},
        {"setres", Gate::control},
        {"annot", Gate::control},
        {"clipboard", Gate::clipboard},
        {"power", Gate::power},
        {"print", Gate::printing},
        {"printers", Gate::printing},
        {"chat", Gate::open},
        {"recording", Gate::open},
        {"prefer", Gate::open},
        {"quality", Gate::open},
        {"quality-profile", Gate::open},
        {"keyreq", Gate::open},
        {"vstats", Gate::open},
        {"viewport", Gate::open},
        {"netinfo", Gate::open},
        {"ice-restart", Gate::open},
        {"active-monitor-subscribe", Gate::view},
    };
    auto it = GATES.find(t);
    if (it == GATES.end()) return std::nullopt;
    return it->second;
}

bool granted(Gate g, const SessionCapabilities& c) {
    switch (g) {
        case Gate::open:
            return true;
        case Gate::view:
            return c.view;
        case Gate::control:
            return c.control;
        case Gate::clipboard:
            return c.clipboard;
        case Gate::power:
            return c.power;
        case Gate::printing:
            return c.printing;
    }
    return false;
}

const char* on_off(bool on) {
    return on ? "on" : "off";
}

void netinfo(const ControlChannelContext& ctx, const json& j, VideoPipeline& p) {
    std::string path = text(j, "path").value_or("");
    auto rtt = unsigned_int(j, "rtt");
    bool direct = (path == "lan" || path == "p2p") && (!rtt || *rtt <= 80);
    pick_resolution_tier(*p.control);
    auto ceiling = p.control->rate().tier_ceiling.load();
    ZR_INFO(LOG, "session {}: netinfo path={} rtt={} \xE2\x86\x92 direct={} auto ceiling={}",
            ctx.short_id, path, rtt ? std::to_string(*rtt) : "none", direct,
            ceiling < 4 ? tier_row(ceiling).name : "?");
}

void vstats(const ControlChannelContext& ctx, const json& j, VideoPipeline& p) {
    auto& c = *p.control;
    uint32_t painted = static_cast<uint32_t>(unsigned_int(j, "painted").value_or(0));
    int64_t paint_age = signed_int(j, "paintAgeMs").value_or(-1);
    note_viewer_paint(c, painted, static_cast<uint32_t>(std::max<int64_t>(paint_age, 0)));
    uint64_t decoded = unsigned_int(j, "decoded").value_or(0);
    int64_t queue = signed_int(j, "queue").value_or(-1);
    int64_t transport_age = signed_int(j, "transportAgeMs").value_or(-1);
    if (painted != 0 || transport_age < 0 || transport_age >= 1000) {
        c.clear_zero_paint_streak();
        ZR_DEBUG(LOG, "session {}: viewer painted {} fps (decoded {}, queue {}, {}ms since paint)",
                 ctx.short_id, painted, decoded, queue, paint_age);
        return;
    }
    uint32_t n = c.count_zero_paint();
    ZR_WARN(LOG,
            "session {}: viewer painting 0 fps while the transport is live ({}ms since bytes, "
            "decode queue {}) "
            "\xE2\x80\x94 reassembly or decode, not the link [{}s]",
            ctx.short_id, transport_age, queue, n);
    uint64_t now = control_effects().now_ms();
    const RateState& rate = c.rate();
    uint64_t last = rate.last_keyframe_ms.load();
    uint64_t since = now > last ? now - last : 0;
    uint64_t avg = rate.keyframe_bytes_avg.load();
    uint64_t carry = rate.carry_bps.load();
    uint64_t budget = keyframe_budget_ms(avg, carry);
    if (n >= 2 && since >= budget) {
        request_join_keyframe(p);
        c.clear_zero_paint_streak();
        ZR_INFO(LOG,
                "session {}: forcing a keyframe \xE2\x80\x94 the viewer has painted nothing for "
                "{}s with the link up "
                "({}ms since the last refresh, budget {}ms)",
                ctx.short_id, n, since, budget);
    }
}

void viewport(const ControlChannelContext& ctx, const json& j, VideoPipeline& p) {
    uint64_t w = unsigned_int(j, "w").value_or(0);
    uint64_t h = unsigned_int(j, "h").value_or(0);
    if (w < MIN_VIEWPORT_W || h < MIN_VIEWPORT_H) return;
    uint64_t pixels = w * h;
    uint64_t old = p.control->set_viewport_pixels(pixels);
    uint64_t diff = pixels > old ? pixels - old : old - pixels;
    if (old != 0 && sat_mul(5, diff) <= old) return;
    ZR_INFO(LOG, "session {}: viewer is painting {}x{} ({} px)", ctx.short_id, w, h, pixels);
    pick_resolution_tier(*p.control);
    p.control->settings_changed();
}

}  // namespace

ControlEffects& control_effects() {
    static ControlEffects e{
        .pipeline = [](uint64_t monitor) -> std::shared_ptr<VideoPipeline> {
            // Only a monitor of the display list gets a pipeline (and its threads).
            if (monitor >= list_displays().size()) return nullptr;
            return start_video_pipeline(monitor);
        },
        .displays = [] { return list_displays(); },
        .stdout_line = [](const std::string& line) { write_stdout_line(line); },
        .reply =
            [](const ControlChannelContext& ctx, std::string t) {
                if (auto ch = ctx.channel.lock()) send_reply_task(ch, std::move(t));
            },
        .start_job =
            [](std::function<void()> job) {
                if (auto* rt = Runtime::current())
                    rt->blocking().post(std::move(job));
                else
                    std::thread([job = std::move(job)] {
                        name_this_thread("zr-control");
                        job();
                    }).detach();
            },
        .write_clipboard =
            [](std::string t, std::function<void()> written) {
                spawn_clipboard_writer(std::move(t), std::move(written));
            },
        .power = [](std::string_view a) { power_action(a); },
        .now_ms = [] { return process_clock_ms(); },
    };
    return e;
}

void control_channel_handler(const ControlChannelContext& ctx,
                             const webrtc::DataChannelMessage& m) {
    auto parsed =
        parse_json(std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
    if (!parsed || !parsed->is_object()) return;
    const json& j = *parsed;
    auto t = text(j, "t");
    if (!t) return;
    auto gate = gate_of(*t);
    if (!gate || !granted(*gate, ctx.caps)) return;
    auto& fx = control_effects();
    const auto& word = *t;
    const auto& sid = ctx.short_id;

    if (word == "lock" || word == "blank") {
        bool on = flag(j, "on");
        // Nothing here locks input or blanks the screen: the receipt says it was asked, not done.
        if (word == "lock") {
            add_receipt_line(
                ctx.session_id,
                fmt::format("Asked to lock this keyboard and mouse ({}); nothing was locked.",
                            on_off(on)));
            ZR_INFO(LOG, "session {}: input lock -> {}", sid, on);
        } else {
            add_receipt_line(
                ctx.session_id,
                fmt::format("Asked to blank this screen ({}); the screen was not blanked.",
                            on_off(on)));
            ZR_INFO(LOG, "session {}: blank screen -> {}", sid, on);
        }
    } else if (word == "recording") {
        bool on = flag(j, "on");
        add_receipt_line(
            ctx.session_id,
            fmt::format("The viewer reported recording this session to a video file ({}).",
                        on_off(on)));
        ZR_INFO(LOG, "session {}: viewer recording -> {}", sid, on);
        fx.stdout_line("ZR_RECORDING " + to_line_json(json{{"on", on}}));
    } else if (word == "chat") {
        if (auto s = text(j, "text"))
            fx.stdout_line("ZR_CHAT_MSG " + to_line_json(json{{"text", *s}}));
    } else if (word == "annot") {
        std::string op = text(j, "op").value_or("");
        double x = number(j, "x"), y = number(j, "y");
        auto displays = fx.displays();
        uint64_t display_id = ctx.monitor < displays.size() ? displays[ctx.monitor].target_id : 0;
        fx.stdout_line("ZR_ANNOT " + to_line_json(json{{"display_id", display_id},
                                                       {"monitor", ctx.monitor},
                                                       {"op", op},
                                                       {"x", x},
                                                       {"y", y}}));
    } else if (word == "print") {
        std::string path = text(j, "path").value_or("");
        std::string printer = text(j, "printer").value_or("");
        bool cleanup = flag(j, "cleanup");
        auto reply = [ctx](std::string r) { control_effects().reply(ctx, std::move(r)); };
        // The line goes in before the job runs: a viewer that leaves while it prints must not
        // take the print out of the receipt. A failure is told after it.
        add_receipt_line(ctx.session_id, RECEIPT_PRINT_LINE);
        fx.start_job([path, printer, cleanup, reply, session_id = ctx.session_id, sid] {
            if (!print_job(path, printer, sid, cleanup, reply))
                add_receipt_line(session_id, RECEIPT_PRINT_FAILED_LINE);
        });
    } else if (word == "printers") {
        fx.start_job([ctx, sid] {
            auto list = list_printers();
            ZR_INFO(LOG, "session {}: {} printer(s)", sid, list.size());
            control_effects().reply(
                ctx, to_compact(json{{"printers", printers_json(list)}, {"t", "printers"}}));
        });
    } else if (word == "power") {
        if (auto a = text(j, "action")) {
            ZR_INFO(LOG, "session {}: power {}", sid, *a);
            fx.power(*a);
        }
    } else if (word == "clipboard") {
        if (auto s = text(j, "text"))
            fx.write_clipboard(*s, [session_id = ctx.session_id] {
                add_receipt_line(session_id, RECEIPT_CLIPBOARD_LINE);
            });
    } else if (word == "setres") {
        uint64_t monitor = unsigned_int(j, "monitor").value_or(ctx.monitor);
        uint32_t w = static_cast<uint32_t>(unsigned_int(j, "w").value_or(0));
        auto h64 = unsigned_int(j, "h");
        if (!h64) return;
        uint32_t h = static_cast<uint32_t>(*h64);
        if (w == 0 || h == 0) return;
        auto p = fx.pipeline(monitor);
        if (!p) return;
        ZR_INFO(LOG, "session {}: queue display {} -> {}x{}", sid, monitor, w, h);
        p->control->request_manual_size(monitor, w, h);
    } else {
        // The words that tune the session's own pipeline.
        if (word == "viewport" && !member(j, "h")) return;
        if (word == "quality" && !text(j, "mode")) return;
        auto p = ctx.pipeline;
        if (!p) return;
        auto& c = *p->control;
        if (word == "prefer") {
            bool smooth = text(j, "mode") == std::optional<std::string>("smooth");
            c.set_prefer_sharp(!smooth);
            ZR_INFO(LOG, "session {}: preferring {}", sid,
                    smooth ? "smoother (pixels give way to frames)"
                           : "sharper (frames give way to pixels)");
        } else if (word == "quality") {
            auto mode = *text(j, "mode");
            select_quality_mode(c, mode);
            ZR_INFO(LOG, "session {}: quality mode -> {}", sid, mode);
        } else if (word == "quality-profile") {
            std::string profile = text(j, "profile").value_or("balanced");
            auto* a = member(j, "auto");
            bool adaptive = !(a && a->is_boolean() && !a->get<bool>());
            if (set_quality_profile(c, profile, adaptive)) {
                c.settings_changed();
                ZR_INFO(LOG, "session {}: quality profile -> {} ({})", sid, profile,
                        adaptive ? "adaptive" : "fixed dimensions");
            } else {
                ZR_WARN(LOG, "session {}: ignoring unknown quality profile '{}'", sid, profile);
            }
        } else if (word == "keyreq") {
            request_keyframe(*p);
            ZR_DEBUG(LOG, "session {}: viewer asked for a keyframe (gap)", sid);
        } else if (word == "vstats") {
            vstats(ctx, j, *p);
        } else if (word == "viewport") {
            viewport(ctx, j, *p);
        } else if (word == "netinfo") {
            netinfo(ctx, j, *p);
        }
    }
}

}  // namespace zr
