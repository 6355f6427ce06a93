#include "viewer/viewer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "service/ws_client.hpp"
#include "video/h264_decoder.hpp"
#include "viewer/h264_receiver.hpp"

namespace zr::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// Whole RTP packets kept in the record, for checks of what arrived.
constexpr size_t KEPT_RTP_PACKETS = 256;

// Rewrites the lines of the video section: `edit` gets each line without its line end and
// returns the line to put in its place.
std::string edit_video_lines(const std::string& sdp,
                             const std::function<std::string(const std::string&)>& edit) {
    std::string out;
    bool in_video = false;
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t end = sdp.find('\n', pos);
        size_t stop = end == std::string::npos ? sdp.size() : end + 1;
        std::string line = sdp.substr(pos, stop - pos);
        pos = stop;
        if (line.starts_with("m=")) in_video = line.starts_with("m=video ");
        std::string bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
        out += in_video ? edit(bare) + line.substr(bare.size()) : line;
    }
    return out;
}

// The answer's video section made inactive: how a viewer refuses the RTP video.
std::string refuse_video(const std::string& sdp) {
    return edit_video_lines(sdp, [](const std::string& l) {
        return l == "a=recvonly" || l == "a=sendrecv" ? std::string("a=inactive") : l;
    });
}

// A browser's answer repeats the offer's H.264 profile on its fmtp line; webrtcbin's leaves it
// out, and the agent takes an answer without it as a refusal of RTP video.
std::string repeat_profile(const std::string& sdp) {
    return edit_video_lines(sdp, [](const std::string& l) {
        bool add = l.starts_with("a=fmtp:") &&
                   l.find("packetization-mode=1") != std::string::npos &&
                   l.find("profile-level-id") == std::string::npos;
        return add ? l + ";profile-level-id=640033" : l;
    });
}

std::string text_of(const json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}
}  // namespace

std::vector<ChannelMessage> ViewerRecord::on(const std::string& label) const {
    std::vector<ChannelMessage> r;
    for (const auto& m : messages)
        if (m.label == label) r.push_back(m);
    return r;
}

struct TestViewer::Impl : std::enable_shared_from_this<TestViewer::Impl> {
    ViewerOptions opts;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread io_thread;
    std::shared_ptr<webrtc::PeerConnection> pc;
    SendSignal send;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    ViewerRecord rec;
    std::map<std::string, std::shared_ptr<webrtc::DataChannel>> chans;
    std::vector<json> pending_remote;  // candidates before the offer
    std::vector<json> pending_local;   // our candidates before the answer went out
    bool have_offer = false;
    bool answer_sent = false;
    std::string session;

    std::mutex signal_mu;  // one offer at a time
    RtpH264Depacketizer depack;
    PieceAssembler pieces;
    std::optional<H264Decoder> rtp_dec, piece_dec;

    std::shared_ptr<WsClient> ws;
    std::thread reader;
    std::atomic<bool> stopping{false};

    explicit Impl(ViewerOptions o) : opts(std::move(o)) {}

    template <typename F>
    void update(F f) {
        {
            std::lock_guard lk(mu);
            f(rec);
        }
        cv.notify_all();
    }

    void start() {
        io_thread = std::thread([this] { io.run(); });
    }

    void stop() {
        stopping = true;
        if (ws) ws->close();
        if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
        if (pc) pc->close();
        work.reset();
        io.stop();
        if (io_thread.joinable()) io_thread.join();
    }

    void wire() {
        std::weak_ptr<Impl> w = shared_from_this();
        pc->on_state_change([w](webrtc::PeerState s) {
            if (auto self = w.lock()) self->update([&](ViewerRecord& r) { r.states.push_back(s); });
        });
        pc->on_local_candidate([w](webrtc::IceCandidate c) {
            auto self = w.lock();
            if (!self) return;
            json d = {{"kind", "ice"}, {"candidate", c.candidate}};
            d["sdpMid"] = c.sdp_mid ? json(*c.sdp_mid) : json(nullptr);
            d["sdpMLineIndex"] = c.sdp_mline_index ? json(*c.sdp_mline_index) : json(nullptr);
            {
                std::lock_guard lk(self->mu);
                if (!self->answer_sent) {
                    self->pending_local.push_back(std::move(d));
                    return;
                }
            }
            self->send(d);
        });
        pc->on_data_channel([w](std::shared_ptr<webrtc::DataChannel> ch) {
            if (auto self = w.lock()) self->add_channel(std::move(ch));
        });
        pc->on_rtp_packet([w](webrtc::ReceivedRtp p) {
            if (auto self = w.lock()) self->on_rtp(std::move(p.packet));
        });
    }

    void add_channel(std::shared_ptr<webrtc::DataChannel> ch) {
        std::string label = ch->label();
        {
            std::lock_guard lk(mu);
            chans[label] = ch;
            rec.channels.push_back(label);
        }
        cv.notify_all();
        std::weak_ptr<Impl> w = shared_from_this();
        ch->on_open([w, label] {
            if (auto self = w.lock())
                self->update([&](ViewerRecord& r) { r.open_channels.insert(label); });
        });
        ch->on_close([w, label] {
            if (auto self = w.lock())
                self->update([&](ViewerRecord& r) { r.closed_channels.insert(label); });
        });
        ch->on_message([w, label](webrtc::DataChannelMessage m) {
            if (auto self = w.lock()) self->on_message(label, std::move(m));
        });
    }

    void decode(std::optional<H264Decoder>& dec, std::span<const uint8_t> au,
                std::string_view path) {
        if (!opts.decode) return;
        if (!dec) {
            auto d = H264Decoder::create();
            if (!d) {
                update([&](ViewerRecord& r) { r.errors.push_back(d.error().text()); });
                return;
            }
            dec = std::move(*d);
        }
        auto img = dec->decode(au);
        if (img && *img && opts.on_picture) {
            const auto& i = **img;
            opts.on_picture(Picture{int(i.width), int(i.height), i.y.data(), int(i.width)}, path);
        }
        update([&](ViewerRecord& r) {
            if (!img) {
                r.errors.push_back("H.264 " + img.error().text());
            } else if (*img) {
                ++r.decoded;
                r.width = int((*img)->width);
                r.height = int((*img)->height);
            }
        });
    }

    void on_message(const std::string& label, webrtc::DataChannelMessage m) {
        if (label == "video" && !m.is_text) {
            auto frame = pieces.push(m.data);
            update([&](ViewerRecord& r) {
                ++r.piece_messages;
                r.piece_incomplete = pieces.incomplete_frames();
                if (!frame)
                    r.errors.push_back("video piece: " + frame.error().text());
                else if (*frame) {
                    ++r.piece_frames;
                    if ((*frame)->keyframe) ++r.piece_keyframes;
                }
            });
            if (frame && *frame) decode(piece_dec, (*frame)->data, "video");
            return;
        }
        update([&](ViewerRecord& r) {
            r.messages.push_back({label, std::move(m.data), m.is_text});
        });
    }

    void on_rtp(std::vector<uint8_t> packet) {
        auto units = depack.push(packet);
        update([&](ViewerRecord& r) {
            ++r.rtp_packets;
            if (r.first_rtp.size() < KEPT_RTP_PACKETS) r.first_rtp.push_back(packet);
            if (!units) r.errors.push_back(units.error().text());
            for (auto& u : units ? *units : std::vector<AccessUnit>()) {
                ++r.rtp_frames;
                if (u.keyframe) ++r.rtp_keyframes;
                if (!u.complete) ++r.rtp_incomplete;
            }
        });
        if (!units) return;
        for (auto& u : *units)
            if (u.complete) decode(rtp_dec, u.annexb, "rtp");
    }

    // Runs a coroutine on the viewer's own thread and waits for it.
    template <typename T>
    T run(asio::awaitable<T> aw) {
        std::promise<T> p;
        auto f = p.get_future();
        asio::co_spawn(io, std::move(aw), [&p](std::exception_ptr e, T v) {
            if (e)
                p.set_exception(e);
            else
                p.set_value(std::move(v));
        });
        return f.get();
    }

    static asio::awaitable<Result<std::string>> answer_offer(
        std::shared_ptr<webrtc::PeerConnection> pc, std::string sdp, bool accept_video) {
        // Named values only: g++ 12 destroys temporaries of a co_await expression twice.
        webrtc::SessionDescription offer{webrtc::SdpType::offer, std::move(sdp)};
        auto r = co_await pc->set_remote_description(std::move(offer));
        if (!r) co_return fail(r.error().context("could not apply the offer"));
        auto answer = co_await pc->create_answer();
        if (!answer) co_return fail(answer.error().context("could not answer"));
        if (!accept_video) answer->sdp = refuse_video(answer->sdp);
        webrtc::SessionDescription local = *answer;
        auto l = co_await pc->set_local_description(std::move(local));
        if (!l) co_return fail(l.error().context("could not set the answer"));
        co_return accept_video ? repeat_profile(answer->sdp) : answer->sdp;
    }

    Result<void> handle_signal(const json& data) {
        if (!data.is_object()) return fail("signal data is not an object");
        update([&](ViewerRecord& r) { r.signals_in.push_back(data); });
        std::string kind = text_of(data.value("kind", json()));
        if (kind == "offer") {
            std::lock_guard sl(signal_mu);
            std::string sdp = text_of(data.value("sdp", json()));
            update([&](ViewerRecord& r) { r.offers.push_back(sdp); });
            {
                std::lock_guard lk(mu);
                answer_sent = false;
            }
            auto answer = run(answer_offer(pc, sdp, opts.accept_video));
            if (!answer) {
                update([&](ViewerRecord& r) { r.errors.push_back(answer.error().text()); });
                return fail(answer.error());
            }
            update([&](ViewerRecord& r) { r.answers.push_back(*answer); });
            send(json{{"kind", "answer"}, {"sdp", *answer}});
            std::vector<json> remote, local;
            {
                std::lock_guard lk(mu);
                have_offer = true;
                answer_sent = true;
                remote.swap(pending_remote);
                local.swap(pending_local);
            }
            for (auto& c : local) send(c);
            for (auto& c : remote) (void)add_candidate(c);
            return {};
        }
        if (kind == "ice") {
            {
                std::lock_guard lk(mu);
                if (!have_offer) {
                    pending_remote.push_back(data);
                    return {};
                }
            }
            return add_candidate(data);
        }
        return fail("unknown signal kind \"" + kind + "\"");
    }

    Result<void> add_candidate(const json& data) {
        webrtc::IceCandidate c;
        c.candidate = text_of(data.value("candidate", json()));
        if (data.contains("sdpMid") && data["sdpMid"].is_string())
            c.sdp_mid = data["sdpMid"].get<std::string>();
        if (data.contains("sdpMLineIndex") && data["sdpMLineIndex"].is_number_unsigned())
            c.sdp_mline_index = data["sdpMLineIndex"].get<uint16_t>();
        return pc->add_remote_candidate(c);
    }

    void read_relay() {
        while (!stopping) {
            auto msg = ws->recv(100ms);
            if (!msg) {
                if (ws->closed()) {
                    update([](ViewerRecord& r) { r.service_closed = true; });
                    return;
                }
                continue;
            }
            if (msg->is_object() && msg->value("t", json()) == "signal" && msg->contains("data")) {
                (void)handle_signal((*msg)["data"]);
            } else {
                update([&](ViewerRecord& r) { r.service_messages.push_back(*msg); });
            }
        }
    }
};

TestViewer::TestViewer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestViewer::~TestViewer() {
    impl_->stop();
}

Result<std::shared_ptr<TestViewer>> TestViewer::create(ViewerOptions options, SendSignal send) {
    auto impl = std::make_shared<Impl>(std::move(options));
    impl->send = std::move(send);
    auto pc = webrtc::PeerConnection::create(
        impl->io.get_executor(),
        webrtc::PeerConfig{.ice_servers = {},
                           .ice_port = std::nullopt,
                           .log_name = impl->opts.log_name,
                           // A browser shows a screen stream's first frame at once; the stack's
                           // 200 ms hold would count against the agent in every set-up figure.
                           .receive_latency_ms = 0});
    if (!pc) return fail(pc.error());
    impl->pc = std::move(*pc);
    impl->wire();
    impl->start();
    return std::shared_ptr<TestViewer>(new TestViewer(std::move(impl)));
}

Result<std::shared_ptr<TestViewer>> TestViewer::join(const std::string& viewer_url,
                                                     const json& connect, ViewerOptions options,
                                                     std::chrono::milliseconds timeout) {
    auto ws = WsClient::connect(viewer_url);
    if (!ws) return fail(ws.error().context("could not reach the viewer relay"));
    std::shared_ptr<WsClient> shared_ws(std::move(*ws));
    auto viewer = create(std::move(options), [shared_ws](const json& data) {
        shared_ws->send(json{{"t", "signal"}, {"data", data}});
    });
    if (!viewer) return viewer;
    json hello = connect.is_object() ? connect : json::object();
    hello["t"] = "connect";
    if (!shared_ws->send(hello)) return fail("the viewer relay closed before connect");
    auto first = shared_ws->recv(timeout);
    if (!first) return fail("no session from the viewer relay");
    if (!first->is_object() || first->value("t", json()) != "session")
        return fail("the viewer relay refused: " + to_compact(*first));
    auto& impl = *(*viewer)->impl_;
    impl.session = text_of(first->value("session", json()));
    // The relay client is shared with the send function; the Impl reads it.
    impl.ws = shared_ws;
    impl.reader = std::thread([&impl] { impl.read_relay(); });
    return viewer;
}

Result<void> TestViewer::handle_signal(const json& data) {
    return impl_->handle_signal(data);
}

std::string TestViewer::session() const {
    std::lock_guard lk(impl_->mu);
    return impl_->session;
}

ViewerRecord TestViewer::record() const {
    std::lock_guard lk(impl_->mu);
    return impl_->rec;
}

bool TestViewer::wait(const std::function<bool(const ViewerRecord&)>& pred,
                      std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->rec); });
}

bool TestViewer::wait_channel_open(const std::string& label,
                                   std::chrono::milliseconds timeout) const {
    return wait([&](const ViewerRecord& r) { return r.open_channels.count(label) > 0; }, timeout);
}

std::shared_ptr<webrtc::DataChannel> TestViewer::channel(const std::string& label) const {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->chans.find(label);
    return it == impl_->chans.end() ? nullptr : it->second;
}

Result<void> TestViewer::send_text(const std::string& label, const std::string& text) {
    auto ch = channel(label);
    if (!ch) return fail("no channel \"" + label + "\"");
    return ch->send_text(text);
}

Result<void> TestViewer::send_binary(const std::string& label, std::span<const uint8_t> data) {
    auto ch = channel(label);
    if (!ch) return fail("no channel \"" + label + "\"");
    return ch->send_binary(data);
}

Result<void> TestViewer::send_json(const std::string& label, const json& msg) {
    return send_text(label, to_compact(msg));
}

Result<void> TestViewer::request_keyframe() {
    return impl_->pc->request_keyframe();
}

void TestViewer::leave() {
    if (impl_->ws) impl_->ws->close();
    impl_->pc->close();
}

void TestViewer::vanish() {
    impl_->pc->close();
}

webrtc::PeerConnection& TestViewer::peer() {
    return *impl_->pc;
}

}  // namespace zr::testing
