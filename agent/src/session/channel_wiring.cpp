#include "session/channel_wiring.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ice_restart.hpp"
#include "session/broadcasts.hpp"
#include "session/hello.hpp"
#include "session/session_end.hpp"
#include "session/session_hooks.hpp"
#include "util/logging.hpp"
#include "util/runtime.hpp"
#include "video/display_registry.hpp"
#include "video/video_transport.hpp"

namespace zr {
namespace {

constexpr const char* LOG = "zr_agent::webrtc_peer";
namespace asio = boost::asio;

void spawn(asio::awaitable<void> a) {
    asio::co_spawn(Runtime::current()->io(), std::move(a), asio::detached);
}

std::string as_text(const webrtc::DataChannelMessage& m) {
    return std::string(reinterpret_cast<const char*>(m.data.data()), m.data.size());
}

asio::awaitable<void> hello_message(SessionCapabilities caps,
                                    std::shared_ptr<webrtc::DataChannel> ch,
                                    std::shared_ptr<RtpPathState> path, uint64_t monitor) {
    json monitors = json::array();
    try {
        auto job = [] { return list_displays(); };
        auto displays = co_await run_blocking(std::move(job));
        monitors = hello_display_list(displays);
    } catch (...) {
        monitors = json::array();
    }
    json caps_json = {{"audio", caps.audio},       {"clipboard", caps.clipboard},
                      {"control", caps.control},   {"files", caps.files},
                      {"power", caps.power},       {"printing", caps.printing},
                      {"terminal", caps.terminal}, {"view", caps.view}};
    json features = capabilities_record(path != nullptr);
    auto hello = build_hello(caps_json, features, monitor, monitors);
    (void)ch->send_text(to_compact(hello));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> active_monitor_follower(std::string short_id,
                                              std::shared_ptr<webrtc::DataChannel> ch,
                                              std::shared_ptr<std::atomic<bool>> follow) {
    auto start = std::chrono::steady_clock::now();
    MonitorTracker tracker;
    bool following = false;
    auto ended = [&] {
        follow->store(false);
        ZR_DEBUG(LOG, "session {}: active monitor follow ended", short_id);
    };
    for (;;) {
        co_await sleep_for(ACTIVE_MONITOR_TICK);
        auto st = ch->ready_state();
        if (st == webrtc::ChannelState::closing || st == webrtc::ChannelState::closed) {
            ended();
            co_return;
        }
        if (st != webrtc::ChannelState::open) continue;
        if (!follow->load()) {
            if (following) {
                tracker.clear();
                following = false;
            }
            continue;
        }
        if (!following) {
            tracker.clear();
            following = true;
        }
        std::optional<MonitorCandidate> cand;
        try {
            auto job = [] { return foreground_monitor(); };
            auto r = co_await run_blocking(std::move(job));
            if (r) cand = MonitorCandidate{static_cast<uint32_t>(r->second), r->first};
        } catch (...) {
        }
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        auto upd = next_active_monitor_update(tracker, now, cand);
        if (!upd) continue;
        if (!follow->load()) {
            tracker.clear();
            following = false;
            continue;
        }
        json m = {{"t", "active-monitor"}, {"monitor", upd->index}, {"displayId", upd->id}};
        auto sent = ch->send_text(to_compact(m));
        if (sent) continue;
        st = ch->ready_state();
        if (st == webrtc::ChannelState::closing || st == webrtc::ChannelState::closed) {
            ended();
            co_return;
        }
        tracker.clear();
        ZR_DEBUG(LOG, "session {}: active monitor update not yet writable ({})", short_id,
                 sent.error().text());
    }
}

// Largest "active-monitor-subscribe" read; a longer one is dropped without a word.
constexpr size_t MAX_SUBSCRIPTION_BYTES = 128;

// Reads an "active-monitor-subscribe": a JSON object of exactly "t" and a boolean "on".
std::optional<bool> parse_follow_request(const json& j) {
    if (!j.is_object() || j.size() != 2) return std::nullopt;
    auto on = j.find("on");
    if (on == j.end() || !on->is_boolean() || !j.contains("t")) return std::nullopt;
    return on->get<bool>();
}

void control_message(std::shared_ptr<const ControlChannelContext> ctx,
                     webrtc::DataChannelMessage m) {
    // Text or binary alike: a viewer may send its commands either way.
    auto parsed = parse_json(as_text(m));
    std::string t;
    if (parsed && parsed->is_object() && parsed->contains("t") && (*parsed)["t"].is_string())
        t = (*parsed)["t"].get<std::string>();
    if (t == "active-monitor-subscribe") {
        if (!ctx->caps.view || !m.is_text || m.data.size() > MAX_SUBSCRIPTION_BYTES) return;
        auto on = parse_follow_request(*parsed);
        if (!on) {
            ZR_WARN(LOG, "session {}: ignored malformed active monitor subscription",
                    ctx->short_id);
            return;
        }
        ctx->active_monitor_follow->store(*on);
        ZR_DEBUG(LOG, "session {}: active monitor follow -> {}", ctx->short_id, *on);
        return;
    }
    if (t == "ice-restart") {
        spawn(ice_restart_task(ctx->short_id, ctx->session_id, ctx->ice_restart_lock, ctx->peer,
                               ctx->writer));
        return;
    }
    if (auto& h = session_hooks().control_command) {
        h(std::move(ctx), std::move(m));
        return;
    }
    ZR_DEBUG(LOG, "session {}: control message {} dropped (no handler)", ctx->short_id,
             t.empty() ? "?" : t);
}

}  // namespace

SessionHooks& session_hooks() {
    static SessionHooks h;
    return h;
}

TextChannel text_channel(std::shared_ptr<webrtc::DataChannel> ch) {
    return text_channel_io(std::move(ch));
}

TextChannel text_channel(std::weak_ptr<webrtc::DataChannel> weak) {
    TextChannel t;
    t.ready_state = [weak] {
        auto ch = weak.lock();
        return ch ? channel_ready(ch->ready_state()) : ChannelReady::closed;
    };
    t.send_text = [weak](std::string_view s) -> Result<void> {
        auto ch = weak.lock();
        if (!ch) return fail("channel closed");
        return ch->send_text(s);
    };
    return t;
}

std::optional<MonitorCandidate> next_active_monitor_update(
    MonitorTracker& t, std::chrono::milliseconds now, std::optional<MonitorCandidate> candidate) {
    if (!candidate || candidate == t.last_sent) {
        t.pending.reset();
        return std::nullopt;
    }
    if (candidate == t.pending) {
        if (now < t.pending_at || now - t.pending_at < ACTIVE_MONITOR_SETTLE) return std::nullopt;
        t.last_sent = candidate;
        t.pending.reset();
        return candidate;
    }
    t.pending = candidate;
    t.pending_at = now;
    return std::nullopt;
}

void start_rtp_video(std::shared_ptr<webrtc::RtpVideoTrack> track, std::string session_id,
                     std::shared_ptr<VideoPipeline> pipeline,
                     std::weak_ptr<webrtc::PeerConnection> peer,
                     std::shared_ptr<std::atomic<bool>> peer_connected,
                     std::shared_ptr<RtpPathState> path) {
    const uint64_t monitor = pipeline->monitor;
    if (pipeline->frames->receiver_count() == 0) {
        reset_controller(*pipeline->control);
        // Keys a forwarder left behind would hold the RTP viewer count up.
        pipeline->control->forget_feedback_without_rtp_viewers();
        ZR_INFO(LOG, "monitor {}: new RTP session \xE2\x80\x94 controller state reset", monitor);
    }
    auto frames = pipeline->frames->subscribe();
    RtpVideoStart s{std::move(frames), std::move(track),          std::move(session_id), pipeline,
                    std::move(peer),   std::move(peer_connected), std::move(path)};
    if (auto& h = session_hooks().start_rtp_video_forwarder) h(std::move(s));
}

void wire_video_channel(std::shared_ptr<webrtc::DataChannel> ch, std::string session_id,
                        std::string short_id, std::shared_ptr<VideoPipeline> pipeline,
                        std::weak_ptr<webrtc::PeerConnection> peer,
                        std::shared_ptr<RtpPathState> path) {
    const uint64_t monitor = pipeline->monitor;
    if (pipeline->frames->receiver_count() == 0) {
        reset_controller(*pipeline->control);
        ZR_INFO(LOG, "monitor {}: new session \xE2\x80\x94 controller state reset", monitor);
    }
    auto frames = pipeline->frames->subscribe();
    std::shared_ptr<ChannelClosedSignal> closed = ChannelClosedSignal::create(1);
    ch->on_close([closed] { fire(*closed); });
    ch->on_error([closed](Error) { fire(*closed); });
    auto open = std::make_shared<std::atomic<bool>>(false);
    ch->on_open([short_id, open, keyframes = pipeline->keyframes] {
        ZR_INFO(LOG, "session {}: video channel open", short_id);
        open->store(true);
        keyframes->request_join();
    });
    VideoChannelStart s{
        std::move(session_id), std::move(frames), closed, open, std::move(path), ch, pipeline,
        std::move(peer)};
    if (auto& h = session_hooks().start_video_channel_tasks) h(std::move(s));
}

void wire_input_channel(std::shared_ptr<webrtc::DataChannel> ch, std::string session_id,
                        uint64_t monitor, bool paste_allowed) {
    InputChannelHandlers handlers;
    if (auto& h = session_hooks().start_input) handlers = h(session_id, monitor, paste_allowed);
    if (handlers.message) ch->on_message(std::move(handlers.message));
    if (handlers.closed) ch->on_close(std::move(handlers.closed));
}

void wire_audio_channel(std::shared_ptr<webrtc::DataChannel> ch, std::string short_id) {
    std::weak_ptr<webrtc::DataChannel> weak = ch;
    ch->on_open([weak, short_id] {
        if (auto c = weak.lock()) (void)c->send_text(R"({"supported":false})");
        ZR_INFO(LOG, "session {}: audio channel open (supported={})", short_id, false);
    });
    ch->on_message([short_id](webrtc::DataChannelMessage m) {
        if (!m.data.empty() && m.data[0] != 0)
            ZR_INFO(LOG, "session {}: audio requested but unsupported here", short_id);
    });
    ch->on_close([] {});
}

void wire_control_channel(std::shared_ptr<webrtc::DataChannel> ch, std::string short_id,
                          std::string session_id, std::shared_ptr<VideoPipeline> pipeline,
                          SessionCapabilities caps, std::weak_ptr<webrtc::PeerConnection> peer,
                          SignalingWriter writer, std::shared_ptr<RtpPathState> path) {
    const uint64_t monitor = pipeline->monitor;
    auto follow = std::make_shared<std::atomic<bool>>(false);
    if (caps.view) spawn(active_monitor_follower(short_id, ch, follow));
    auto ctx = std::make_shared<ControlChannelContext>();
    ctx->short_id = short_id;
    ctx->session_id = session_id;
    ctx->monitor = monitor;
    ctx->pipeline = pipeline;
    ctx->caps = caps;
    ctx->peer = peer;
    ctx->writer = writer;
    ctx->path = path;
    ctx->channel = ch;
    ctx->text = text_channel(std::weak_ptr<webrtc::DataChannel>(ch));
    ctx->active_monitor_follow = follow;
    ctx->ice_restart_lock = std::make_shared<AsyncLock>(Runtime::current()->io().get_executor());
    std::shared_ptr<const ControlChannelContext> cctx = ctx;
    ch->on_message([cctx](webrtc::DataChannelMessage m) { control_message(cctx, std::move(m)); });
    std::weak_ptr<webrtc::DataChannel> weak_ch = ch;
    ch->on_open([caps, weak_ch, path, monitor] {
        if (auto c = weak_ch.lock()) spawn(hello_message(caps, c, path, monitor));
    });
    auto chat = chat_broadcast()->subscribe();
    spawn(chat_forwarder(std::move(chat), ctx->text));
    auto control = pipeline->control;
    CaptureFlags flags = [control] {
        const CaptureStats& c = control->capture();
        return std::pair{c.capturing.load(), c.locked.load()};
    };
    spawn(capture_state_reporter(std::move(flags), ctx->text));
    HealthSource source = [control] { return read_health_figures(*control); };
    spawn(health_reporter(ctx->text, std::move(source), path));
    if (auto& h = session_hooks().start_control_reporters) h(cctx);
}

void wire_files_channel(std::shared_ptr<webrtc::DataChannel> ch, std::string short_id,
                        std::string session_id) {
    std::shared_ptr<FilesChannelHandler> handler;
    if (auto& h = session_hooks().files_channel)
        handler = h(FilesChannelContext{short_id, std::move(session_id), ch});
    if (!handler) {
        ch->on_message([short_id](webrtc::DataChannelMessage) {
            ZR_DEBUG(LOG, "session {}: files message dropped (no handler)", short_id);
        });
        return;
    }
    ch->on_message([handler](webrtc::DataChannelMessage m) { handler->on_message(std::move(m)); });
    ch->on_close([handler] { handler->on_close(); });
}

void send_reply_task(std::shared_ptr<webrtc::DataChannel> ch, std::string text) {
    auto job = [](std::shared_ptr<webrtc::DataChannel> c, std::string t) -> asio::awaitable<void> {
        (void)c->send_text(t);
        co_return;
    };
    spawn(job(std::move(ch), std::move(text)));
}

}  // namespace zr
