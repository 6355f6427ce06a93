// A viewer session end to end inside one process: the dispatcher's session handlers against a
// real answering peer connection on loopback, with the signaling connection replaced by a
// recording writer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

#include "session/receipt.hpp"
#include "session/session_dispatch.hpp"
#include "session/session_end.hpp"
#include "util/runtime.hpp"
#include "webrtc/peer_connection.hpp"

namespace zr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename T>
T run(Runtime& rt, asio::awaitable<T> aw) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(rt.io(), std::move(aw), [&p](std::exception_ptr e, T v) {
        if (e)
            p.set_exception(e);
        else
            p.set_value(std::move(v));
    });
    return f.get();
}

void run_void(Runtime& rt, asio::awaitable<void> aw) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::co_spawn(rt.io(), std::move(aw), [&p](std::exception_ptr e) {
        if (e)
            p.set_exception(e);
        else
            p.set_value();
    });
    f.get();
}

struct TempHome {
    std::filesystem::path path;
    TempHome() {
        path = std::filesystem::temp_directory_path() /
               ("flow-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
        std::filesystem::create_directories(path / "Documents");
        ::setenv("HOME", path.c_str(), 1);
    }
    ~TempHome() { std::filesystem::remove_all(path); }
    std::string receipt() const {
        std::ifstream f(path / "Documents" / std::string(RECEIPT_FILE_NAME));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

// The service and viewer side: records what the agent sends, answers offers with a real
// peer connection, trickles candidates both ways.
struct Flow {
    TempHome home;
    Runtime rt{2, 2};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<json> sent;  // every message the agent put on the signaling connection
    std::shared_ptr<webrtc::PeerConnection> viewer;
    std::vector<std::shared_ptr<webrtc::DataChannel>> channels;
    std::map<std::string, std::vector<std::string>> texts;  // by channel label
    std::vector<webrtc::PeerState> viewer_states;
    SessionDispatch d;
    std::atomic<int> locks{0};
    std::string session = "sess-0123456789";
    std::function<void(const json&)> on_sent;  // sees each message as the agent sends it

    Flow() {
        d.writer = make_callback_writer([this](const std::string& text) -> Result<> {
            auto j = parse_json(text);
            {
                std::lock_guard lk(mu);
                sent.push_back(j ? *j : json());
            }
            if (on_sent) on_sent(j ? *j : json());
            cv.notify_all();
            return {};
        });
        d.sessions = std::make_shared<SessionRegistry>();
        d.pending = std::make_shared<PendingApprovals>();
        d.approval_required = std::make_shared<std::atomic<bool>>(false);
        set_session_lock_action([this] {
            ++locks;
            cv.notify_all();
        });
    }
    ~Flow() {
        stop_pump = true;
        if (pump.joinable()) pump.join();
        if (viewer) viewer->close();
        d.sessions.reset();
        rt.shutdown();
    }

    template <typename F>
    bool wait(F pred, std::chrono::milliseconds t = 15s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, t, pred);
    }

    std::vector<json> of_type(const std::string& t) {
        std::lock_guard lk(mu);
        std::vector<json> out;
        for (auto& m : sent)
            if (m.value("t", "") == t) out.push_back(m);
        return out;
    }

    ServerMsg::Incoming incoming(json caps = json(), std::string mode = "full") {
        ServerMsg::Incoming m;
        m.session = session;
        m.mode = mode;
        // An enrolled account's grant lets sessions start without asking unless a test says so.
        if (caps.is_array()) caps.push_back("unattended");
        if (!caps.is_null()) m.capabilities = caps;
        return m;
    }

    void make_viewer() {
        viewer = webrtc::PeerConnection::create(rt.io().get_executor(), {}).value();
        viewer->on_state_change([this](webrtc::PeerState s) {
            {
                std::lock_guard lk(mu);
                viewer_states.push_back(s);
            }
            cv.notify_all();
        });
        viewer->on_local_candidate([this](webrtc::IceCandidate c) {
            json data = {{"kind", "ice"}, {"candidate", c.candidate}};
            if (c.sdp_mid) data["sdpMid"] = *c.sdp_mid;
            if (c.sdp_mline_index) data["sdpMLineIndex"] = *c.sdp_mline_index;
            asio::co_spawn(rt.io(), handle_signal(d, ServerMsg::Signal{session, data}),
                           asio::detached);
        });
        viewer->on_data_channel([this](std::shared_ptr<webrtc::DataChannel> ch) {
            std::string label = ch->label();
            ch->on_message([this, label](webrtc::DataChannelMessage m) {
                {
                    std::lock_guard lk(mu);
                    texts[label].emplace_back(m.data.begin(), m.data.end());
                }
                cv.notify_all();
            });
            {
                std::lock_guard lk(mu);
                channels.push_back(ch);
            }
            cv.notify_all();
        });
    }

    // Answers the latest offer; delivers the agent's candidates sent so far and from now on.
    // The last answer given to the agent, as sent.
    std::string last_answer;

    // `profile`: repeat the offer's H.264 profile on the answer's fmtp line, as a browser does.
    void answer(size_t offer_index = 0, bool profile = false) {
        if (!viewer) make_viewer();
        json offer = of_type("signal").at(0);
        {
            std::lock_guard lk(mu);
            size_t n = 0;
            for (auto& m : sent)
                if (m.value("t", "") == "signal" && m["data"].value("kind", "") == "offer" &&
                    n++ == offer_index)
                    offer = m;
        }
        std::string sdp = offer["data"]["sdp"];
        ASSERT_TRUE(
            run(rt, viewer->set_remote_description({webrtc::SdpType::offer, sdp})).has_value());
        auto ans = run(rt, viewer->create_answer());
        ASSERT_TRUE(ans.has_value());
        ASSERT_TRUE(run(rt, viewer->set_local_description(*ans)).has_value());
        last_answer = ans->sdp;
        if (profile) {
            auto p = last_answer.find("packetization-mode=1");
            ASSERT_NE(p, std::string::npos);
            last_answer.insert(last_answer.find('\r', p), ";profile-level-id=640033");
        }
        run_void(rt, handle_signal(d, ServerMsg::Signal{
                                          session, {{"kind", "answer"}, {"sdp", last_answer}}}));
        if (!pump.joinable()) pump = std::thread([this] { pump_candidates(); });
    }

    std::atomic<size_t> delivered{0};
    std::atomic<bool> stop_pump{false};
    std::thread pump;
    void pump_candidates() {
        while (!stop_pump) {
            std::vector<json> cands;
            {
                std::unique_lock lk(mu);
                cv.wait_for(lk, 50ms);
                size_t n = 0;
                for (auto& m : sent)
                    if (m.value("t", "") == "signal" && m["data"].value("kind", "") == "ice" &&
                        n++ >= delivered)
                        cands.push_back(m["data"]);
            }
            for (auto& c : cands) {
                webrtc::IceCandidate ic{c["candidate"], std::nullopt, std::nullopt};
                if (c["sdpMid"].is_string()) ic.sdp_mid = c["sdpMid"];
                if (viewer) (void)viewer->add_remote_candidate(ic);
                ++delivered;
            }
        }
    }

    bool viewer_connected() {
        return wait([&] {
            return !viewer_states.empty() && viewer_states.back() == webrtc::PeerState::connected;
        });
    }

    std::vector<std::string> labels() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& c : channels) out.push_back(c->label());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(SessionFlow, FullSessionOffersTrackAndChannelsAndSendsHello) {
    Flow f;
    json caps = json::array({"view", "control", "clipboard", "files", "audio"});
    run_void(f.rt, handle_incoming(f.d, f.incoming(caps)));
    ASSERT_EQ(f.d.sessions->size(), 1u);
    auto offers = f.of_type("signal");
    ASSERT_FALSE(offers.empty());
    // The offer is the first signal: held candidates follow it.
    EXPECT_EQ(offers[0]["data"]["kind"], "offer");
    std::string sdp = offers[0]["data"]["sdp"];
    EXPECT_NE(sdp.find("m=video"), std::string::npos);
    EXPECT_NE(sdp.find("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033"),
              std::string::npos);
    EXPECT_EQ(sdp.find("a=candidate"), std::string::npos);

    f.answer();
    ASSERT_TRUE(f.viewer_connected());
    ASSERT_TRUE(f.wait([&] { return f.channels.size() >= 5; }));
    EXPECT_EQ(f.labels(),
              (std::vector<std::string>{"audio", "control", "files", "input", "video"}));
    ASSERT_TRUE(f.wait([&] { return !f.texts["control"].empty(); }));
    json hello;
    {
        std::lock_guard lk(f.mu);
        for (auto& t : f.texts["control"])
            if (t.find("\"t\":\"hello\"") != std::string::npos) hello = parse_json(t).value();
    }
    ASSERT_TRUE(hello.is_object());
    EXPECT_EQ(hello["capabilities"]["control"], true);
    EXPECT_EQ(hello["capabilities"]["terminal"], false);
    EXPECT_EQ(hello["features"]["rtpH264"], true);
    EXPECT_EQ(hello["protocol"], 4);
    ASSERT_TRUE(f.wait([&] { return !f.texts["audio"].empty(); }));
    EXPECT_EQ(f.texts["audio"][0], R"({"supported":false})");
    f.stop_pump = true;
}

TEST(SessionFlow, GrantSetsDecideTheChannels) {
    struct Case {
        json caps;
        std::string mode;
        std::vector<std::string> labels;
    } cases[] = {
        {json::array({"view"}), "full", {"control", "video"}},
        {json::array({"view", "control"}), "full", {"control", "input", "video"}},
        {json::array({"view", "files"}), "files", {"files"}},
    };
    for (auto& c : cases) {
        Flow f;
        run_void(f.rt, handle_incoming(f.d, f.incoming(c.caps, c.mode)));
        ASSERT_EQ(f.d.sessions->size(), 1u) << c.caps.dump();
        f.answer();
        ASSERT_TRUE(f.viewer_connected()) << c.caps.dump();
        f.wait([&] { return f.channels.size() >= c.labels.size(); });
        std::this_thread::sleep_for(200ms);  // nothing more arrives
        EXPECT_EQ(f.labels(), c.labels) << c.caps.dump();
        f.stop_pump = true;
    }
}

TEST(SessionFlow, PeerGoneEndsTheSessionWithOneParagraphAndTheLock) {
    ::setenv("ZR_LOCK_ON_DISCONNECT", "1", 1);
    Flow f;
    run_void(f.rt, handle_incoming(f.d, f.incoming(json::array({"view", "control"}))));
    f.answer();
    ASSERT_TRUE(f.viewer_connected());
    run_void(f.rt, handle_peer_gone(f.d, ServerMsg::PeerGone{f.session, std::nullopt}));
    EXPECT_TRUE(f.d.sessions->empty());
    ASSERT_TRUE(f.wait([&] { return f.locks.load() == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.locks.load(), 1);
    auto text = f.home.receipt();
    size_t n = 0;
    for (size_t p = 0; (p = text.find("Someone connected", p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, 1u) << text;
    f.stop_pump = true;
    ::unsetenv("ZR_LOCK_ON_DISCONNECT");
}

TEST(SessionFlow, LostSignalingEndsLiveSessions) {
    ::setenv("ZR_LOCK_ON_DISCONNECT", "1", 1);
    Flow f;
    run_void(f.rt, handle_incoming(f.d, f.incoming(json::array({"view"}))));
    f.answer();
    ASSERT_TRUE(f.viewer_connected());
    auto live = f.d.sessions->find(f.session);
    std::weak_ptr<webrtc::PeerConnection> peer = live->peer;
    live.reset();
    f.d.sessions.reset();  // the connection's map goes with the connection
    ASSERT_TRUE(f.wait([&] { return f.locks.load() == 1; }));
    auto pc = peer.lock();
    EXPECT_TRUE(!pc || pc->state() == webrtc::PeerState::closed);
    EXPECT_NE(f.home.receipt().find("They viewed the screen."), std::string::npos);
    f.stop_pump = true;
    ::unsetenv("ZR_LOCK_ON_DISCONNECT");
}

// An answer that refuses High-profile RTP takes the track away only from a path that is now on
// the data channel; a path already on RTP (an ICE-restart answer) keeps it.
TEST(SessionFlow, RefusingAnswerDetachesTheTrackOnlyForTheDataChannel) {
    {
        Flow f;
        run_void(f.rt, handle_incoming(f.d, f.incoming(json::array({"view"}))));
        f.answer();
        auto live = f.d.sessions->find(f.session);
        ASSERT_TRUE(live && live->rtp_sender);
        EXPECT_EQ(live->rtp_path->get(), RtpPath::data_channel);
        ASSERT_TRUE(f.viewer_connected());
        EXPECT_FALSE(live->rtp_sender->bound());
    }
    {
        Flow f;
        run_void(f.rt, handle_incoming(f.d, f.incoming(json::array({"view"}))));
        f.answer(0, true);
        auto live = f.d.sessions->find(f.session);
        ASSERT_TRUE(live && live->rtp_sender);
        EXPECT_EQ(live->rtp_path->get(), RtpPath::rtp_trial);
        ASSERT_TRUE(f.viewer_connected());
        ASSERT_TRUE(live->rtp_sender->bound());
        live->rtp_path->set(RtpPath::rtp);
        std::string refusing = f.last_answer;
        refusing.erase(refusing.find(";profile-level-id=640033"), 24);
        run_void(f.rt, handle_signal(f.d, ServerMsg::Signal{
                                              f.session, {{"kind", "answer"}, {"sdp", refusing}}}));
        EXPECT_EQ(live->rtp_path->get(), RtpPath::rtp);
        EXPECT_TRUE(live->rtp_sender->bound());
    }
}

TEST(SessionFlow, ApprovalYesNoAndSilence) {
    struct Case {
        std::optional<bool> answer;
        bool started;
    } cases[] = {{true, true}, {false, false}, {std::nullopt, false}};
    for (auto c : cases) {
        Flow f;
        f.d.approval_required->store(true);
        f.d.approval_wait = 500ms;
        auto done = asio::co_spawn(
            f.rt.io(), handle_incoming(f.d, f.incoming(json::array({"view"}))), asio::use_future);
        // The request is pending from the moment the line is printed until the answer or the wait
        // ends; polled because nothing signals it to the test.
        auto asked = [&] {
            std::lock_guard lk(f.d.pending->mu);
            return f.d.pending->entries.contains(f.session);
        };
        for (int i = 0; i < 1000 && !asked(); ++i) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(asked());
        EXPECT_FALSE(f.d.pending->answer("someone-else", true));
        if (c.answer) f.d.pending->answer(f.session, *c.answer);
        done.get();
        EXPECT_EQ(f.d.sessions->size(), c.started ? 1u : 0u);
        EXPECT_EQ(f.of_type("bye").size(), c.started ? 0u : 1u);
    }
}

TEST(SessionFlow, IceRestartGivesNewCredentialsAndTheSessionSurvives) {
    Flow f;
    run_void(f.rt, handle_incoming(f.d, f.incoming(json::array({"view"}))));
    f.answer();
    ASSERT_TRUE(f.viewer_connected());
    ASSERT_TRUE(f.wait([&] { return f.channels.size() >= 2; }));
    auto control = [&] {
        std::lock_guard lk(f.mu);
        for (auto& c : f.channels)
            if (c->label() == "control") return c;
        return std::shared_ptr<webrtc::DataChannel>();
    }();
    ASSERT_TRUE(control);
    ASSERT_TRUE(f.wait([&] { return control->ready_state() == webrtc::ChannelState::open; }));
    ASSERT_TRUE(control->send_text(R"({"t":"ice-restart"})").has_value());
    ASSERT_TRUE(control->send_text(R"({"t":"ice-restart"})").has_value());
    auto restarts = [&] {
        size_t n = 0;
        for (auto& m : f.of_type("signal"))
            if (m["data"].value("iceRestart", false)) ++n;
        return n;
    };
    ASSERT_TRUE(f.wait([&] {
        size_t n = 0;
        for (auto& m : f.sent)
            if (m.value("t", "") == "signal" && m["data"].value("iceRestart", false)) ++n;
        return n >= 1;
    }));
    std::this_thread::sleep_for(500ms);
    // The second request joins the first while it runs; one that lands after the first offer
    // went out starts one more restart. Never more offers than requests.
    const size_t issued = restarts();
    EXPECT_GE(issued, 1u);
    EXPECT_LE(issued, 2u);
    json restart;
    for (auto& m : f.of_type("signal"))
        if (m["data"].value("iceRestart", false)) restart = m;
    EXPECT_EQ(restart["data"].size(), 3u);
    auto ufrag = [](const std::string& sdp) {
        auto p = sdp.find("a=ice-ufrag:");
        return sdp.substr(p, sdp.find('\n', p) - p);
    };
    std::string first = f.of_type("signal")[0]["data"]["sdp"];
    std::string second = restart["data"]["sdp"];
    EXPECT_NE(ufrag(first), ufrag(second));
    f.answer(issued);
    // The agent's own reports keep arriving on the restarted connection.
    auto health_count = [&] {
        size_t n = 0;
        for (auto& t : f.texts["control"]) n += t.find(R"("t":"health")") != std::string::npos;
        return n;
    };
    size_t before;
    {
        std::lock_guard lk(f.mu);
        before = health_count();
    }
    EXPECT_TRUE(f.wait([&] { return health_count() >= before + 2; }));
    EXPECT_EQ(f.d.sessions->size(), 1u);
    f.stop_pump = true;
}

// A viewer may send its control words as binary messages: an ICE restart asked that way
// restarts too.
TEST(SessionFlow, IceRestartAskedInABinaryMessageRestarts) {
    Flow f;
    run_void(f.rt, handle_incoming(f.d, f.incoming(json::array({"view"}))));
    f.answer();
    ASSERT_TRUE(f.viewer_connected());
    std::shared_ptr<webrtc::DataChannel> control;
    ASSERT_TRUE(f.wait([&] {
        for (auto& c : f.channels)
            if (c->label() == "control" && c->ready_state() == webrtc::ChannelState::open)
                control = c;
        return control != nullptr;
    }));
    std::string word = R"({"t":"ice-restart"})";
    ASSERT_TRUE(
        control->send_binary(std::span(reinterpret_cast<const uint8_t*>(word.data()), word.size()))
            .has_value());
    EXPECT_TRUE(f.wait([&] {
        for (auto& m : f.sent)
            if (m.value("t", "") == "signal" && m["data"].value("iceRestart", false)) return true;
        return false;
    }));
    f.stop_pump = true;
}

// A support run's local stop: a session request after it is refused, and a session whose
// start was under way when the stop came is ended through the run's own close tasks.
TEST(SessionFlow, LocalStopRefusesNewSessionsAndEndsAStartingOneThroughTheRun) {
    Flow f;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    f.d.mayday = true;
    f.d.local_stop = stop;
    std::vector<std::string> ended_by_run;
    f.d.end_after_stop = [&](SessionRegistry& sessions) {
        for (auto& id : sessions.ids()) ended_by_run.push_back(id);
        end_all_sessions(sessions);
    };
    auto support_request = [&](std::string id) {
        ServerMsg::Incoming m;
        m.session = std::move(id);
        m.mode = "full";
        m.capabilities = json::array({"view"});
        m.scopes = json::array({"view"});
        return m;
    };
    auto byes_for = [&](const std::string& id) {
        size_t n = 0;
        for (auto& m : f.of_type("bye")) n += m.value("session", "") == id;
        return n;
    };
    // The stop comes while the offer goes out.
    f.on_sent = [&](const json& m) {
        if (m.value("t", "") == "signal" && m["data"].value("kind", "") == "offer")
            stop->store(true);
    };
    run_void(f.rt, handle_incoming(f.d, support_request(f.session)));
    EXPECT_EQ(ended_by_run, std::vector<std::string>{f.session});
    EXPECT_EQ(f.d.sessions->size(), 0u);
    EXPECT_EQ(byes_for(f.session), 1u);

    // After the stop nothing starts: a bye, no offer, no session.
    size_t offers = f.of_type("signal").size();
    run_void(f.rt, handle_incoming(f.d, support_request("after-stop")));
    EXPECT_EQ(byes_for("after-stop"), 1u);
    EXPECT_EQ(f.of_type("signal").size(), offers);
    EXPECT_EQ(f.d.sessions->size(), 0u);
    EXPECT_EQ(ended_by_run.size(), 1u);
}

}  // namespace
}  // namespace zr
