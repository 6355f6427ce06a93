// A request for an ICE restart while one is being issued, or while its offer waits for the
// answer, is dropped; otherwise one offer with fresh credentials goes out.
#include "core/ice_restart.hpp"

#include <gtest/gtest.h>

#include "support/async_test_util.hpp"
#include "webrtc/peer_connection.hpp"

namespace zr {
namespace {

using test::run_coro;

// The viewer's side: answers whatever offer the agent made.
Result<void> answer_from(Runtime& rt, webrtc::PeerConnection& agent, webrtc::PeerConnection& viewer,
                         const webrtc::SessionDescription& offer) {
    return run_coro(rt, [&]() -> boost::asio::awaitable<Result<void>> {
        if (auto r = co_await viewer.set_remote_description(offer); !r) co_return r;
        auto answer = co_await viewer.create_answer();
        if (!answer) co_return std::unexpected(answer.error());
        if (auto r = co_await viewer.set_local_description(*answer); !r) co_return r;
        co_return co_await agent.set_remote_description(std::move(*answer));
    }());
}

TEST(IceRestart, ARequestDuringARestartIsCoalesced) {
    Runtime rt(2, 2);
    std::mutex mu;
    std::vector<json> sent;
    auto writer = make_callback_writer([&](const std::string& text) -> Result<> {
        std::lock_guard lk(mu);
        sent.push_back(json::parse(text));
        return {};
    });
    auto sent_count = [&] {
        std::lock_guard lk(mu);
        return sent.size();
    };
    auto pc = webrtc::PeerConnection::create(rt.io().get_executor(), {});
    ASSERT_TRUE(pc) << pc.error().text();
    auto viewer = webrtc::PeerConnection::create(rt.io().get_executor(), {});
    ASSERT_TRUE(viewer) << viewer.error().text();
    ASSERT_TRUE((*pc)->create_data_channel("control"));
    auto first = run_coro(rt, [&]() -> boost::asio::awaitable<Result<void>> {
        auto offer = co_await (*pc)->create_offer();
        if (!offer) co_return std::unexpected(offer.error());
        co_return co_await (*pc)->set_local_description(std::move(*offer));
    }());
    ASSERT_TRUE(first) << first.error().text();
    const std::string ufrag_before = (*pc)->local_description()->sdp;
    ASSERT_TRUE(answer_from(rt, **pc, **viewer, *(*pc)->local_description()));

    auto lock = std::make_shared<AsyncLock>(rt.io().get_executor());
    {
        auto running = lock->try_lock();  // a restart of this session is under way
        ASSERT_TRUE(running);
        run_coro(rt, ice_restart_task("s1", "session-1", lock, *pc, writer));
        EXPECT_EQ(sent_count(), 0u);
    }
    run_coro(rt, ice_restart_task("s1", "session-1", lock, *pc, writer));
    ASSERT_EQ(sent_count(), 1u);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(sent[0]["t"], "signal");
        EXPECT_EQ(sent[0]["session"], "session-1");
        EXPECT_EQ(sent[0]["data"]["kind"], "offer");
        EXPECT_EQ(sent[0]["data"]["iceRestart"], true);
        auto ufrag = [](const std::string& sdp) {
            auto p = sdp.find("a=ice-ufrag:");
            return p == std::string::npos ? std::string() : sdp.substr(p, sdp.find('\n', p) - p);
        };
        EXPECT_NE(ufrag(sent[0]["data"]["sdp"]), ufrag(ufrag_before));
    }
    EXPECT_TRUE(lock->try_lock());  // released once the offer is out

    // Until the viewer answers that offer, a new request joins it: a second offer would leave
    // the first answer applied against the second offer's credentials.
    run_coro(rt, ice_restart_task("s1", "session-1", lock, *pc, writer));
    EXPECT_EQ(sent_count(), 1u);
    ASSERT_TRUE(answer_from(rt, **pc, **viewer, *(*pc)->local_description()));
    run_coro(rt, ice_restart_task("s1", "session-1", lock, *pc, writer));
    EXPECT_EQ(sent_count(), 2u);
    (*viewer)->close();
    (*pc)->close();
}

}  // namespace
}  // namespace zr
