#pragma once
// Shared by the webrtc tests: awaiting an operation from a test thread, waiting on callbacks,
// and an offering and an answering peer connection wired to each other on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/runtime.hpp"
#include "webrtc/peer_connection.hpp"

namespace zr::webrtc::test {

using namespace std::chrono_literals;

// Runs `aw` on the runtime and waits for its result.
template <typename T>
T run(Runtime& rt, boost::asio::awaitable<T> aw) {
    std::promise<T> p;
    auto f = p.get_future();
    boost::asio::co_spawn(rt.io(), std::move(aw), [&p](std::exception_ptr e, T v) {
        if (e)
            p.set_exception(e);
        else
            p.set_value(std::move(v));
    });
    return f.get();
}

// Waits for a condition that callbacks make true.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    template <typename F>
    bool wait(F pred, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, timeout, pred);
    }
    template <typename F>
    void update(F f) {
        {
            std::lock_guard lk(mu);
            f();
        }
        cv.notify_all();
    }
};

struct Pair {
    Runtime rt{2, 2};
    std::shared_ptr<PeerConnection> offerer, answerer;
    Waiter w;
    std::vector<PeerState> offerer_states, answerer_states;
    std::vector<IceCandidate> offerer_candidates;
    std::vector<std::shared_ptr<DataChannel>> remote_channels;
    std::vector<std::vector<uint8_t>> rtp;
    // True while the offerer's state is connected, as a session's RTP path flag.
    std::shared_ptr<std::atomic<bool>> offerer_up = std::make_shared<std::atomic<bool>>(false);

    Pair(PeerConfig a = {}, PeerConfig b = {}) {
        a.log_name = "offerer";
        b.log_name = "answerer";
        offerer = PeerConnection::create(rt.io().get_executor(), a).value();
        answerer = PeerConnection::create(rt.io().get_executor(), b).value();
        offerer->on_state_change([this](PeerState s) {
            offerer_up->store(s == PeerState::connected);
            w.update([&] { offerer_states.push_back(s); });
        });
        answerer->on_state_change(
            [this](PeerState s) { w.update([&] { answerer_states.push_back(s); }); });
        std::weak_ptr<PeerConnection> wa = answerer, wo = offerer;
        offerer->on_local_candidate([this, wa](IceCandidate c) {
            w.update([&] { offerer_candidates.push_back(c); });
            if (auto a = wa.lock()) (void)a->add_remote_candidate(c);
        });
        answerer->on_local_candidate([wo](IceCandidate c) {
            if (auto o = wo.lock()) (void)o->add_remote_candidate(c);
        });
        answerer->on_data_channel([this](std::shared_ptr<DataChannel> ch) {
            w.update([&] { remote_channels.push_back(ch); });
        });
        answerer->on_rtp_packet(
            [this](ReceivedRtp p) { w.update([&] { rtp.push_back(std::move(p.packet)); }); });
    }

    ~Pair() { stop(); }

    // Closes both sides and joins the runtime, so that no callback outlives what it touches.
    void stop() {
        if (offerer) offerer->close();
        if (answerer) answerer->close();
        rt.shutdown();
    }

    // Offer, answer; returns the answer's SDP.
    std::string negotiate(OfferOptions opts = {}, bool refuse_video = false) {
        auto offer = run(rt, offerer->create_offer(opts)).value();
        EXPECT_TRUE(run(rt, offerer->set_local_description(offer)).has_value());
        EXPECT_TRUE(run(rt, answerer->set_remote_description(offer)).has_value());
        auto answer = run(rt, answerer->create_answer()).value();
        if (refuse_video) {
            size_t pos;
            while ((pos = answer.sdp.find("a=recvonly")) != std::string::npos)
                answer.sdp.replace(pos, 10, "a=inactive");
        }
        EXPECT_TRUE(run(rt, answerer->set_local_description(answer)).has_value());
        EXPECT_TRUE(run(rt, offerer->set_remote_description(answer)).has_value());
        return answer.sdp;
    }

    bool both_connected() {
        bool ok = w.wait([&] {
            return !offerer_states.empty() && offerer_states.back() == PeerState::connected &&
                   !answerer_states.empty() && answerer_states.back() == PeerState::connected;
        });
        if (!ok) {
            std::lock_guard lk(w.mu);
            for (auto s : offerer_states) ADD_FAILURE() << "offerer " << peer_state_name(s);
            for (auto s : answerer_states) ADD_FAILURE() << "answerer " << peer_state_name(s);
            for (auto& c : offerer_candidates) ADD_FAILURE() << c.candidate;
        }
        return ok;
    }

    std::shared_ptr<DataChannel> remote(const std::string& label) {
        std::shared_ptr<DataChannel> found;
        w.wait([&] {
            for (auto& c : remote_channels)
                if (c->label() == label) found = c;
            return found != nullptr;
        });
        return found;
    }
};

}  // namespace zr::webrtc::test
