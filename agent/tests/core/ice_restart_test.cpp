// A request for an ICE restart while one is being issued is dropped; a free lock issues one
// offer with fresh credentials.
#include "core/ice_restart.hpp"

#include <gtest/gtest.h>

#include "support/async_test_util.hpp"
#include "webrtc/peer_connection.hpp"

namespace zr {
namespace {

using test::run_coro;

TEST(IceRestart, ARequestDuringARestartIsCoalesced) {
    Runtime rt(2, 2);
    std::mutex mu;
    std::vector<json> sent;
    auto writer = make_callback_writer([&](const std::string& text) -> Result<> {
        std::lock_guard lk(mu);
        sent.push_back(json::parse(text));
        return {};
    });
    auto pc = webrtc::PeerConnection::create(rt.io().get_executor(), {});
    ASSERT_TRUE(pc) << pc.error().text();
    ASSERT_TRUE((*pc)->create_data_channel("control"));
    auto first = run_coro(rt, [&]() -> boost::asio::awaitable<Result<void>> {
        auto offer = co_await (*pc)->create_offer();
        if (!offer) co_return std::unexpected(offer.error());
        co_return co_await (*pc)->set_local_description(std::move(*offer));
    }());
    ASSERT_TRUE(first) << first.error().text();
    const std::string ufrag_before = (*pc)->local_description()->sdp;

    auto lock = std::make_shared<AsyncLock>(rt.io().get_executor());
    {
        auto running = lock->try_lock();  // a restart of this session is under way
        ASSERT_TRUE(running);
        run_coro(rt, ice_restart_task("s1", "session-1", lock, *pc, writer));
        std::lock_guard lk(mu);
        EXPECT_TRUE(sent.empty());
    }
    run_coro(rt, ice_restart_task("s1", "session-1", lock, *pc, writer));
    std::lock_guard lk(mu);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["t"], "signal");
    EXPECT_EQ(sent[0]["session"], "session-1");
    EXPECT_EQ(sent[0]["data"]["kind"], "offer");
    EXPECT_EQ(sent[0]["data"]["iceRestart"], true);
    auto ufrag = [](const std::string& sdp) {
        auto p = sdp.find("a=ice-ufrag:");
        return p == std::string::npos ? std::string() : sdp.substr(p, sdp.find('\n', p) - p);
    };
    EXPECT_NE(ufrag(sent[0]["data"]["sdp"]), ufrag(ufrag_before));
    EXPECT_TRUE(lock->try_lock());  // released once the offer is out
    (*pc)->close();
}

}  // namespace
}  // namespace zr
