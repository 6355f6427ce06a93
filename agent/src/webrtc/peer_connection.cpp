#include "webrtc/peer_connection.hpp"

#include <gst/sdp/sdp.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <set>
#include <thread>

#include "util/logging.hpp"
#include "webrtc/gst_impl.hpp"
#include "webrtc/ice_config.hpp"
#include "webrtc/sdp.hpp"

namespace zr::webrtc {
namespace asio = boost::asio;
using detail::connect_weak;
using detail::lock_weak;

namespace {
constexpr const char* LOG = "webrtc::pc";
// How long a close waits for the peer to acknowledge the channels' closes: a live peer answers
// within a few round trips (ms on loopback, but a loaded machine was seen taking over 300 ms);
// a failed connection is not waited for at all.
constexpr auto CHANNEL_CLOSE_GRACE = std::chrono::milliseconds(1000);
// After the peer's closes arrived, our acknowledgements of them still have to leave: without
// them a browser keeps its channels "closing" for good.
constexpr auto CHANNEL_CLOSE_LINGER = std::chrono::milliseconds(200);
// Incoming RTP kept for a receiver that has not installed its handler yet.
constexpr size_t MAX_PENDING_RTP = 4096;
// Queue of our own RTP packets inside the stack before old ones are dropped (a few keyframes).
constexpr guint64 APPSRC_MAX_BYTES = 8 * 1024 * 1024;

PeerState peer_state_of(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return PeerState::new_;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerState::connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerState::connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerState::disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerState::failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerState::closed;
    }
    return PeerState::unspecified;
}

IceState ice_state_of(GstWebRTCICEConnectionState s) {
    switch (s) {
        case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
            return IceState::new_;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
            return IceState::checking;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
            return IceState::connected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
            return IceState::completed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
            return IceState::failed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
            return IceState::disconnected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
            return IceState::closed;
    }
    return IceState::unspecified;
}

// libnice leaves loopback out, so a machine with nothing else up would gather no candidate
// at all; give it the loopback addresses then.
void use_loopback_without_network(GObject* ice) {
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    bool none = ips == nullptr;
    g_list_free_full(ips, g_free);
    if (!none) return;
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (!agent) return;
    NiceAddress addr;
    nice_address_init(&addr);
    if (nice_address_set_from_string(&addr, "127.0.0.1"))
        nice_agent_add_local_address(agent, &addr);
    g_object_unref(agent);
}

void tune_agent(GObject* ice) {
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (!agent) return;
    // Port mapping is ours to do (and never a side effect of a test); keepalives that want an
    // answer let a vanished peer end in ICE failure instead of a connection that never ends.
    g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
    g_object_unref(agent);
}

// ---- signal handlers: they only record and post ----

void cb_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer d) {
    if (auto s = lock_weak<PeerConnection::Impl>(d))
        s->report_candidate(mline, candidate ? candidate : "");
}

void cb_conn_state(GObject* obj, GParamSpec*, gpointer d) {
    auto s = lock_weak<PeerConnection::Impl>(d);
    if (!s) return;
    GstWebRTCPeerConnectionState st;
    g_object_get(obj, "connection-state", &st, nullptr);
    s->report_state(peer_state_of(st));
}

void cb_ice_state(GObject* obj, GParamSpec*, gpointer d) {
    auto s = lock_weak<PeerConnection::Impl>(d);
    if (!s) return;
    GstWebRTCICEConnectionState st;
    g_object_get(obj, "ice-connection-state", &st, nullptr);
    s->report_ice_state(ice_state_of(st));
}

void cb_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
    auto s = lock_weak<PeerConnection::Impl>(d);
    if (!s || !ch) return;
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    auto impl = std::make_shared<DataChannel::Impl>(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch)),
                                                    label ? label : "", s->strand,
                                                    s->config.log_name, s->message_limit);
    g_free(label);
    impl->attach();
    s->report_channel(std::move(impl));
}

GstFlowReturn cb_new_sample(GstAppSink* sink, gpointer d) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    auto s = static_cast<std::weak_ptr<PeerConnection::Impl>*>(d)->lock();
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (s && buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
        s->report_rtp(std::vector<uint8_t>(map.data, map.data + map.size));
        gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void cb_pad_added(GstElement*, GstPad* pad, gpointer d) {
    auto s = lock_weak<PeerConnection::Impl>(d);
    if (!s || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
    GstAppSinkCallbacks cbs{};
    cbs.new_sample = cb_new_sample;
    gst_app_sink_set_callbacks(
        GST_APP_SINK(sink), &cbs, new std::weak_ptr<PeerConnection::Impl>(s),
        [](gpointer p) { delete static_cast<std::weak_ptr<PeerConnection::Impl>*>(p); });
    gst_bin_add(GST_BIN(s->pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    if (gst_pad_link(pad, sinkpad) != GST_PAD_LINK_OK)
        ZR_WARN(LOG, "{}: could not link incoming media", s->config.log_name);
    gst_object_unref(sinkpad);
    std::lock_guard lk(s->mu);
    if (!s->video_sink) s->video_sink = GST_ELEMENT(gst_object_ref(sink));
}

void cb_rtcp(GObject*, GstBuffer* buffer, gpointer d) {
    auto s = lock_weak<PeerConnection::Impl>(d);
    if (!s || !buffer) return;
    std::shared_ptr<RtpVideoTrack::Impl> track;
    {
        std::lock_guard lk(s->mu);
        track = s->track;
    }
    if (!track) return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    auto parsed = parse_rtcp_compound(std::span<const uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
    if (!parsed) {
        ZR_DEBUG("webrtc::rtp_feedback", "{}: dropped RTCP: {}", s->config.log_name,
                 parsed.error().text());
        return;
    }
    track->push_rtcp(std::move(*parsed));
}

GstBusSyncReply cb_bus(GstBus*, GstMessage* msg, gpointer d) {
    auto s = lock_weak<PeerConnection::Impl>(d);
    switch (GST_MESSAGE_TYPE(msg)) {
        case GST_MESSAGE_ERROR: {
            GError* err = nullptr;
            gchar* dbg = nullptr;
            gst_message_parse_error(msg, &err, &dbg);
            std::string src = GST_MESSAGE_SRC_NAME(msg) ? GST_MESSAGE_SRC_NAME(msg) : "?";
            std::string text = detail::take_gerror(err);
            g_free(dbg);
            const char* target = src.find("sctp") != std::string::npos   ? "webrtc::sctp"
                                 : src.find("dtls") != std::string::npos ? "webrtc::dtls"
                                 : src.find("nice") != std::string::npos ? "webrtc::ice"
                                                                         : LOG;
            if (s && target != LOG) {
                ZR_DEBUG(target, "{}: {}: {}", s->config.log_name, src, text);
                // The stack notices a vanished peer only here (the SCTP association breaks).
                s->report_state(PeerState::failed);
            } else if (s) {
                // Not the transport: the connection itself goes on.
                ZR_WARN(target, "{}: {}: {}", s->config.log_name, src, text);
            }
            break;
        }
        case GST_MESSAGE_WARNING: {
            GError* err = nullptr;
            gchar* dbg = nullptr;
            gst_message_parse_warning(msg, &err, &dbg);
            std::string text = detail::take_gerror(err);
            g_free(dbg);
            if (s) ZR_DEBUG(LOG, "{}: {}: {}", s->config.log_name, GST_MESSAGE_SRC_NAME(msg), text);
            break;
        }
        case GST_MESSAGE_LATENCY:
            if (s) {
                GstElement* p = nullptr;
                {
                    std::lock_guard lk(s->mu);
                    if (s->pipeline) p = GST_ELEMENT(gst_object_ref(s->pipeline));
                }
                if (!p) break;
                s->post([p] {
                    gst_bin_recalculate_latency(GST_BIN(p));
                    gst_object_unref(p);
                });
            }
            break;
        default:
            break;
    }
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

// A GstPromise reply, copied out: nullptr for an empty reply, or an error.
using Reply = std::shared_ptr<GstStructure>;

// A plain function, not a coroutine: g++ 12 mishandles by-value coroutine parameters.
asio::awaitable<Result<Reply>> promise_call(std::function<void(GstPromise*)> emit) {
    return detail::await_completion<Result<Reply>>([emit = std::move(emit)](
                                                       std::function<void(Result<Reply>)> done) {
        auto* holder = new std::function<void(Result<Reply>)>(std::move(done));
        GstPromise* p = gst_promise_new_with_change_func(
            [](GstPromise* pr, gpointer data) {
                auto* f = static_cast<std::function<void(Result<Reply>)>*>(data);
                GstPromiseResult r = gst_promise_wait(pr);
                if (r != GST_PROMISE_RESULT_REPLIED) {
                    (*f)(fail("the operation was interrupted"));
                    return;
                }
                const GstStructure* st = gst_promise_get_reply(pr);
                if (!st) {
                    (*f)(Reply());
                    return;
                }
                if (gst_structure_has_field(st, "error")) {
                    GError* err = nullptr;
                    gst_structure_get(st, "error", G_TYPE_ERROR, &err, nullptr);
                    (*f)(fail(detail::take_gerror(err)));
                    return;
                }
                (*f)(Reply(gst_structure_copy(st), gst_structure_free));
            },
            holder,
            [](gpointer data) { delete static_cast<std::function<void(Result<Reply>)>*>(data); });
        emit(p);
        gst_promise_unref(p);
    });
}

// What one message may hold towards this peer: what its description announced (64 KiB when it
// names nothing), never above this side's own announcement, which the stack holds sends to.
size_t peer_message_limit(const std::string& sdp) {
    auto announced = max_message_size_of(sdp).value_or(DEFAULT_REMOTE_MAX_MESSAGE_SIZE);
    if (announced == 0 || announced > LOCAL_MAX_MESSAGE_SIZE) return LOCAL_MAX_MESSAGE_SIZE;
    return static_cast<size_t>(announced);
}

Result<std::string> sdp_of(const Reply& reply, const char* field) {
    if (!reply) return fail("the stack gave no description");
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (!desc) return fail("the stack gave no description");
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string s = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return s;
}

Result<GstWebRTCSessionDescription*> to_gst(const SessionDescription& d) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg)
        return fail("the session description does not parse");
    return gst_webrtc_session_description_new(
        d.type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
}

}  // namespace

// ---------------- Impl ----------------

PeerConnection::Impl::Impl(asio::any_io_executor ex, PeerConfig cfg)
    : strand(asio::make_strand(ex)), config(std::move(cfg)) {}

PeerConnection::Impl::~Impl() {
    if (pipeline) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    if (video_sink) gst_object_unref(video_sink);
    if (fixed_port) release_port(*fixed_port);
}

Result<void> PeerConnection::Impl::build() {
    pipeline = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) return fail("webrtcbin is not available");
    gst_bin_add(GST_BIN(pipeline), webrtc);
    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    if (config.receive_latency_ms)
        g_object_set(webrtc, "latency", guint(*config.receive_latency_ms), nullptr);

    bool stun_set = false;
    for (const auto& server : config.ice_servers) {
        for (const auto& url : server.urls) {
            bool is_turn = false;
            auto u = to_gst_ice_url(url, server, is_turn);
            if (!u) {
                ZR_DEBUG(LOG, "{}: ICE server URL not usable: {}", config.log_name, url);
                continue;
            }
            if (is_turn) {
                gboolean ok = FALSE;
                g_signal_emit_by_name(webrtc, "add-turn-server", u->c_str(), &ok);
            } else if (!stun_set) {  // webrtcbin takes one STUN server
                g_object_set(webrtc, "stun-server", u->c_str(), nullptr);
                stun_set = true;
            }
        }
    }

    fixed_port = claim_port(config.ice_port);
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        if (fixed_port)
            g_object_set(ice, "min-rtp-port", guint(*fixed_port), "max-rtp-port",
                         guint(*fixed_port), nullptr);
        use_loopback_without_network(ice);
        tune_agent(ice);
        gst_object_unref(ice);
    }

    auto self = shared_from_this();
    connect_weak(webrtc, "on-ice-candidate", G_CALLBACK(cb_ice_candidate), self);
    connect_weak(webrtc, "notify::connection-state", G_CALLBACK(cb_conn_state), self);
    connect_weak(webrtc, "notify::ice-connection-state", G_CALLBACK(cb_ice_state), self);
    connect_weak(webrtc, "on-data-channel", G_CALLBACK(cb_data_channel), self);
    connect_weak(webrtc, "pad-added", G_CALLBACK(cb_pad_added), self);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, cb_bus, new std::weak_ptr<Impl>(self),
                             [](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); });
    gst_object_unref(bus);
    return {};
}

Result<void> PeerConnection::Impl::ensure_started() {
    std::lock_guard lk(mu);
    if (closed) return fail("peer connection is closed");
    if (started) return {};
    started = true;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return fail("the WebRTC pipeline did not start");
    return {};
}

void PeerConnection::Impl::report_state(PeerState s) {
    std::lock_guard lk(mu);
    if (state == PeerState::closed || (closed && s != PeerState::closed)) return;
    if (state == PeerState::failed && s != PeerState::closed) return;  // failed holds until close
    if (state == s) return;
    state = s;
    ZR_DEBUG(LOG, "{}: state {}", config.log_name, peer_state_name(s));
    if (state_cb) post([cb = state_cb, s] { cb(s); });
}

void PeerConnection::Impl::report_ice_state(IceState s) {
    {
        std::lock_guard lk(mu);
        if (closed || ice == s) return;
        ice = s;
        ZR_DEBUG("webrtc::ice", "{}: ICE state {}", config.log_name, ice_state_name(s));
        if (ice_cb) post([cb = ice_cb, s] { cb(s); });
    }
    if (s == IceState::failed) report_state(PeerState::failed);
}

void PeerConnection::Impl::report_candidate(unsigned mline, std::string candidate) {
    std::lock_guard lk(mu);
    if (closed || candidate.empty()) return;
    if (candidate.starts_with("a=")) candidate.erase(0, 2);
    IceCandidate c;
    c.candidate = std::move(candidate);
    c.sdp_mline_index = uint16_t(mline);
    if (mline < local_mids.size() && !local_mids[mline].empty()) c.sdp_mid = local_mids[mline];
    if (candidate_cb) post([cb = candidate_cb, c = std::move(c)] { cb(c); });
}

void PeerConnection::Impl::report_channel(std::shared_ptr<DataChannel::Impl> ch) {
    std::lock_guard lk(mu);
    if (closed) return;
    channels.push_back(ch);
    auto pub = std::make_shared<DataChannel>(std::move(ch));
    if (channel_cb)
        post([cb = channel_cb, pub] { cb(pub); });
    else
        pending_channels.push_back(std::move(pub));
}

void PeerConnection::Impl::report_rtp(std::vector<uint8_t> packet) {
    std::lock_guard lk(mu);
    if (closed) return;
    if (rtp_cb) {
        post([cb = rtp_cb, p = std::move(packet)]() mutable { cb(ReceivedRtp{std::move(p)}); });
    } else {
        if (pending_rtp.size() >= MAX_PENDING_RTP) pending_rtp.pop_front();
        pending_rtp.push_back(ReceivedRtp{std::move(packet)});
    }
}

void PeerConnection::Impl::hook_rtcp() {
    std::lock_guard lk(mu);
    if (rtcp_hooked || !track || closed) return;
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin) return;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    if (session) {
        connect_weak(session, "on-receiving-rtcp", G_CALLBACK(cb_rtcp), shared_from_this());
        rtcp_hooked = true;
        g_object_unref(session);
    }
    gst_object_unref(rtpbin);
}

void PeerConnection::Impl::update_bound() {
    std::shared_ptr<RtpVideoTrack::Impl> t;
    std::optional<SessionDescription> remote;
    {
        std::lock_guard lk(mu);
        t = track;
        remote = remote_desc;
    }
    if (!t || !remote || remote->type != SdpType::answer) return;
    gchar* mid = nullptr;
    g_object_get(t->transceiver, "mid", &mid, nullptr);
    bool b = answer_lets_us_send(remote->sdp, mid ? mid : "");
    g_free(mid);
    t->bound = b && !t->closed;
}

PeerConnection::Impl::Closing PeerConnection::Impl::begin_close() {
    Closing c;
    bool transport_up;
    {
        std::lock_guard lk(mu);
        if (closed) return c;
        closed = true;
        transport_up = state != PeerState::failed;
        c.chans_.swap(channels);
        c.track_ = track;
        c.pipeline_ = pipeline;
        pipeline = nullptr;
        c.video_sink_ = video_sink;
        video_sink = nullptr;
    }
    c.owner_ = shared_from_this();
    // Stopping the pipeline tells the peer nothing (a browser keeps its channels open for 20 s
    // or more): close each channel in band first and give the closes a moment to leave.
    c.deadline_ = std::chrono::steady_clock::now() + CHANNEL_CLOSE_GRACE;
    for (auto& ch : c.chans_)
        if (ch->begin_close() && transport_up) c.closing_.push_back(ch);
    return c;
}

bool PeerConnection::Impl::Closing::waiting() const {
    if (std::chrono::steady_clock::now() >= deadline_) return false;
    return std::any_of(closing_.begin(), closing_.end(),
                       [](auto& ch) { return !ch->close_reported(); });
}

void PeerConnection::Impl::Closing::wait_blocking() {
    for (auto& ch : closing_) ch->wait_closed(deadline_);
    if (lingers()) std::this_thread::sleep_for(CHANNEL_CLOSE_LINGER);
}

void PeerConnection::Impl::Closing::finish() {
    auto impl = std::move(owner_);
    if (!impl) return;
    for (auto& c : chans_) c->peer_closed();
    if (track_) track_->close();
    if (pipeline_) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    if (video_sink_) gst_object_unref(video_sink_);
    chans_.clear();
    closing_.clear();
    track_.reset();
    pipeline_ = video_sink_ = nullptr;
    if (impl->fixed_port) {
        release_port(*impl->fixed_port);
        impl->fixed_port.reset();
    }
    std::lock_guard lk(impl->mu);
    if (impl->state != PeerState::closed) {
        impl->state = PeerState::closed;
        if (impl->state_cb) impl->post([cb = impl->state_cb] { cb(PeerState::closed); });
    }
    if (impl->ice != IceState::closed) {
        impl->ice = IceState::closed;
        if (impl->ice_cb) impl->post([cb = impl->ice_cb] { cb(IceState::closed); });
    }
    // Callbacks may hold the peer connection: let them go.
    impl->state_cb = nullptr;
    impl->ice_cb = nullptr;
    impl->candidate_cb = nullptr;
    impl->channel_cb = nullptr;
    impl->rtp_cb = nullptr;
    impl->pending_channels.clear();
    impl->pending_rtp.clear();
}

void PeerConnection::Impl::close() {
    auto c = begin_close();
    if (c.active()) c.wait_blocking();
}

// ---------------- PeerConnection ----------------

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() {
    impl_->close();
}

void prepare_peer_connections() {
    const auto start = std::chrono::steady_clock::now();
    if (auto r = detail::ensure_gstreamer(); !r) {
        ZR_DEBUG(LOG, "stack not prepared: {}", r.error().text());
        return;
    }
    // dtlsdec makes the certificate every peer connection of the process shares.
    for (const char* name : {"webrtcbin", "dtlsdec", "dtlsenc", "srtpenc", "srtpdec", "sctpenc",
                             "sctpdec", "nicesrc", "nicesink", "rtpbin"}) {
        GstElement* e = gst_element_factory_make(name, nullptr);
        if (!e) {
            ZR_DEBUG(LOG, "stack not prepared: no {}", name);
            return;
        }
        gst_object_unref(gst_object_ref_sink(e));
    }
    ZR_INFO(LOG, "media stack ready in {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count());
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(asio::any_io_executor executor,
                                                               PeerConfig config) {
    if (auto r = detail::ensure_gstreamer(); !r) return fail(r.error());
    auto impl = std::make_shared<Impl>(std::move(executor), std::move(config));
    if (auto r = impl->build(); !r) return fail(r.error());
    return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

Result<std::shared_ptr<RtpVideoTrack>> PeerConnection::add_video_track(
    VideoTrackSettings settings) {
    auto& im = *impl_;
    {
        std::lock_guard lk(im.mu);
        if (im.closed) return fail("peer connection is closed");
        if (im.started) return fail("the video track must come before channels and offers");
        if (im.track) return fail("the peer connection already has a video track");
    }
    auto t = std::make_shared<RtpVideoTrack::Impl>();
    t->ssrc = settings.ssrc;
    while (t->ssrc == 0) t->ssrc = std::random_device{}();
    t->payload_type = settings.payload_type & 0x7f;

    std::string caps_text = fmt::format(
        "application/"
        "x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={},ssrc=(uint){}",
        t->payload_type, t->ssrc);
    // The fmtp parameters become caps string fields, which webrtcbin writes into the fmtp line.
    std::string_view rest = settings.fmtp;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view kv = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        caps_text += fmt::format(",{}=(string){}", kv.substr(0, eq), kv.substr(eq + 1));
    }
    GstCaps* caps = gst_caps_from_string(caps_text.c_str());
    if (!caps) return fail("the video track's caps do not parse");

    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    if (!src) {
        gst_caps_unref(caps);
        return fail("appsrc is not available");
    }
    // The offer must not wait for the caps to flow from the appsrc: give them as preferences too.
    GstCaps* prefs = gst_caps_ref(caps);
    g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
                 TRUE, "max-bytes", APPSRC_MAX_BYTES, nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
    gst_caps_unref(caps);
    gst_bin_add(GST_BIN(im.pipeline), src);
    GstPad* sinkpad = gst_element_request_pad_simple(im.webrtc, "sink_%u");
    GstPad* srcpad = gst_element_get_static_pad(src, "src");
    bool linked = sinkpad && gst_pad_link(srcpad, sinkpad) == GST_PAD_LINK_OK;
    gst_object_unref(srcpad);
    if (!linked) {
        if (sinkpad) gst_object_unref(sinkpad);
        gst_caps_unref(prefs);
        gst_bin_remove(GST_BIN(im.pipeline), src);
        return fail("could not link the video track to the peer connection");
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sinkpad), "msid"))
        g_object_set(sinkpad, "msid", settings.stream_id.c_str(), nullptr);
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sinkpad, "transceiver", &trans, nullptr);
    gst_object_unref(sinkpad);
    if (!trans) {
        gst_caps_unref(prefs);
        return fail("the video track has no transceiver");
    }
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                 "codec-preferences", prefs, nullptr);
    gst_caps_unref(prefs);
    t->appsrc = GST_ELEMENT(gst_object_ref(src));
    t->transceiver = trans;
    {
        std::lock_guard lk(im.mu);
        im.track = t;
    }
    return std::make_shared<RtpVideoTrack>(std::move(t));
}

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(
    const std::string& label, DataChannelOptions options) {
    if (auto r = impl_->ensure_started(); !r) return fail(r.error());
    GstStructure* opts = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                           gboolean(options.ordered), nullptr);
    if (options.max_retransmits)
        gst_structure_set(opts, "max-retransmits", G_TYPE_INT, int(*options.max_retransmits),
                          nullptr);
    if (options.max_packet_lifetime_ms)
        gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT,
                          int(*options.max_packet_lifetime_ms), nullptr);
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), opts, &ch);
    gst_structure_free(opts);
    if (!ch) return fail(fmt::format("could not create data channel \"{}\"", label));
    auto impl = std::make_shared<DataChannel::Impl>(ch, label, impl_->strand,
                                                    impl_->config.log_name, impl_->message_limit);
    impl->attach();
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->closed) return fail("peer connection is closed");
        impl_->channels.push_back(impl);
    }
    return std::make_shared<DataChannel>(std::move(impl));
}

asio::awaitable<Result<SessionDescription>> PeerConnection::create_offer(OfferOptions options) {
    auto impl = impl_;
    if (auto r = impl->ensure_started(); !r) co_return fail(r.error());
    if (options.ice_restart) {
        if (auto r = impl->restart_ice(); !r)
            co_return fail(r.error().context("ICE restart failed"));
    }
    std::function<void(GstPromise*)> emit = [impl](GstPromise* p) {
        g_signal_emit_by_name(impl->webrtc, "create-offer", nullptr, p);
    };
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression early.
    auto pending = promise_call(std::move(emit));
    auto reply = co_await std::move(pending);
    if (!reply) co_return fail(reply.error());
    auto sdp = sdp_of(*reply, "offer");
    if (!sdp) co_return fail(sdp.error());
    if (options.ice_restart) {
        std::lock_guard lk(impl->mu);
        *sdp = replace_attribute(*sdp, "ice-ufrag", impl->restart_ufrag);
        *sdp = replace_attribute(*sdp, "ice-pwd", impl->restart_pwd);
    }
    // The stack announces no limit, which tells the peer 64 KiB.
    *sdp = with_max_message_size(*sdp, LOCAL_MAX_MESSAGE_SIZE);
    co_return SessionDescription{SdpType::offer, std::move(*sdp)};
}

asio::awaitable<Result<SessionDescription>> PeerConnection::create_answer() {
    auto impl = impl_;
    if (auto r = impl->ensure_started(); !r) co_return fail(r.error());
    std::function<void(GstPromise*)> emit = [impl](GstPromise* p) {
        g_signal_emit_by_name(impl->webrtc, "create-answer", nullptr, p);
    };
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression early.
    auto pending = promise_call(std::move(emit));
    auto reply = co_await std::move(pending);
    if (!reply) co_return fail(reply.error());
    auto sdp = sdp_of(*reply, "answer");
    if (!sdp) co_return fail(sdp.error());
    std::lock_guard lk(impl->mu);
    if (impl->restart_pending) {
        *sdp = replace_attribute(*sdp, "ice-ufrag", impl->restart_ufrag);
        *sdp = replace_attribute(*sdp, "ice-pwd", impl->restart_pwd);
    }
    *sdp = with_max_message_size(*sdp, LOCAL_MAX_MESSAGE_SIZE);
    co_return SessionDescription{SdpType::answer, std::move(*sdp)};
}

asio::awaitable<Result<void>> PeerConnection::set_local_description(SessionDescription desc) {
    auto impl = impl_;
    if (auto r = impl->ensure_started(); !r) co_return fail(r.error());
    auto gdesc = to_gst(desc);
    if (!gdesc) co_return fail(gdesc.error());
    {
        std::lock_guard lk(impl->mu);
        impl->local_mids = mids_of(desc.sdp);
    }
    GstWebRTCSessionDescription* d = *gdesc;
    std::function<void(GstPromise*)> emit = [impl, d](GstPromise* p) {
        g_signal_emit_by_name(impl->webrtc, "set-local-description", d, p);
    };
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression early.
    auto pending = promise_call(std::move(emit));
    auto reply = co_await std::move(pending);
    gst_webrtc_session_description_free(d);
    if (!reply) co_return fail(reply.error());
    bool again = false;
    {
        std::lock_guard lk(impl->mu);
        impl->local_desc = std::move(desc);
        again = impl->restart_pending;
        impl->restart_pending = false;
    }
    if (again) impl->trickle_again();
    impl->hook_rtcp();
    impl->update_bound();
    co_return Result<void>{};
}

asio::awaitable<Result<void>> PeerConnection::set_remote_description(SessionDescription desc) {
    auto impl = impl_;
    if (auto r = impl->ensure_started(); !r) co_return fail(r.error());
    auto gdesc = to_gst(desc);
    if (!gdesc) co_return fail(gdesc.error());
    bool restart = false;
    {
        std::lock_guard lk(impl->mu);
        if (desc.type == SdpType::offer && impl->remote_desc &&
            first_attribute(impl->remote_desc->sdp, "a=ice-ufrag:") !=
                first_attribute(desc.sdp, "a=ice-ufrag:"))
            restart = true;
    }
    // The other side restarted ICE: so do we, before its new credentials go in.
    if (restart) {
        if (auto r = impl->restart_ice(); !r) {
            gst_webrtc_session_description_free(*gdesc);
            co_return fail(r.error().context("ICE restart failed"));
        }
    }
    GstWebRTCSessionDescription* d = *gdesc;
    std::function<void(GstPromise*)> emit = [impl, d](GstPromise* p) {
        g_signal_emit_by_name(impl->webrtc, "set-remote-description", d, p);
    };
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression early.
    auto pending = promise_call(std::move(emit));
    auto reply = co_await std::move(pending);
    gst_webrtc_session_description_free(d);
    if (!reply) co_return fail(reply.error());
    impl->message_limit->store(peer_message_limit(desc.sdp));
    {
        std::lock_guard lk(impl->mu);
        impl->remote_desc = std::move(desc);
    }
    impl->hook_rtcp();
    impl->update_bound();
    co_return Result<void>{};
}

Result<void> PeerConnection::add_remote_candidate(const IceCandidate& candidate) {
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->closed) return fail("peer connection is closed");
    }
    std::string line = candidate.candidate;
    if (line.starts_with("a=")) line.erase(0, 2);
    if (line.empty()) return {};
    if (!line.starts_with("candidate:")) return fail("not an ICE candidate line");
    // Under max-bundle the stack defers a candidate for any m-line but the first for ever.
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", 0u, line.c_str());
    return {};
}

std::optional<SessionDescription> PeerConnection::local_description() const {
    std::lock_guard lk(impl_->mu);
    return impl_->local_desc;
}

std::optional<SessionDescription> PeerConnection::remote_description() const {
    std::lock_guard lk(impl_->mu);
    return impl_->remote_desc;
}

PeerState PeerConnection::state() const {
    std::lock_guard lk(impl_->mu);
    return impl_->state;
}

IceState PeerConnection::ice_state() const {
    std::lock_guard lk(impl_->mu);
    return impl_->ice;
}

bool PeerConnection::awaiting_answer() const {
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->closed) return false;
    }
    GstWebRTCSignalingState st = GST_WEBRTC_SIGNALING_STATE_STABLE;
    g_object_get(impl_->webrtc, "signaling-state", &st, nullptr);
    return st == GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER;
}

bool PeerConnection::uses_fixed_ice_port() const {
    return impl_->fixed_port.has_value();
}

void PeerConnection::close() {
    impl_->close();
}

asio::awaitable<void> PeerConnection::close_async() {
    // How often the wait looks for the peer's acknowledgements.
    constexpr auto CLOSE_POLL = std::chrono::milliseconds(10);
    auto closing = impl_->begin_close();
    if (!closing.active()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (closing.waiting()) {
        timer.expires_after(CLOSE_POLL);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (closing.lingers()) {
        timer.expires_after(CHANNEL_CLOSE_LINGER);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void PeerConnection::on_state_change(std::function<void(PeerState)> f) {
    std::lock_guard lk(impl_->mu);
    if (!impl_->closed) impl_->state_cb = std::move(f);
}

void PeerConnection::on_ice_state_change(std::function<void(IceState)> f) {
    std::lock_guard lk(impl_->mu);
    if (!impl_->closed) impl_->ice_cb = std::move(f);
}

void PeerConnection::on_local_candidate(std::function<void(IceCandidate)> f) {
    std::lock_guard lk(impl_->mu);
    if (!impl_->closed) impl_->candidate_cb = std::move(f);
}

void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> f) {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    impl_->channel_cb = std::move(f);
    if (!impl_->channel_cb) return;
    for (auto& ch : impl_->pending_channels) impl_->post([cb = impl_->channel_cb, ch] { cb(ch); });
    impl_->pending_channels.clear();
}

void PeerConnection::on_rtp_packet(std::function<void(ReceivedRtp)> f) {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    impl_->rtp_cb = std::move(f);
    if (!impl_->rtp_cb) return;
    for (auto& p : impl_->pending_rtp)
        impl_->post([cb = impl_->rtp_cb, p = std::move(p)]() mutable { cb(std::move(p)); });
    impl_->pending_rtp.clear();
}

Result<void> PeerConnection::request_keyframe() {
    GstElement* sink = nullptr;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->closed) return fail("peer connection is closed");
        if (impl_->video_sink) sink = GST_ELEMENT(gst_object_ref(impl_->video_sink));
    }
    if (!sink) return fail("no incoming video");
    GstEvent* ev = gst_event_new_custom(
        GST_EVENT_CUSTOM_UPSTREAM,
        gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr));
    gboolean ok = gst_element_send_event(sink, ev);
    gst_object_unref(sink);
    if (!ok) return fail("the keyframe request went nowhere");
    return {};
}

}  // namespace zr::webrtc
