#include "roof/mayday_events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zr::mayday {
namespace {

namespace asio = boost::asio;

ServerMsg peer_gone(int n) {
    return *parse_service_frame(R"({"t":"peer-gone","session":"s)" + std::to_string(n) + "\"}");
}

// One round: the wait is parked on empty queues, then a service message, a decision and a
// control arrive together, so every branch wakes before any of them runs. Each must come out
// of the next waits, none thrown away by the branch that won.
TEST(MaydayEvents, ValuesArrivingTogetherWhileTheWaitIsParkedAreAllHandled) {
    asio::io_context io;  // one thread: the wake-ups of a round are all queued before one runs
    MaydayEventSources src;
    src.inbox = std::make_shared<ServerInbox>();
    src.decisions = std::make_shared<DecisionQueue>();
    src.controls = std::make_shared<ControlQueue>();
    std::minstd_rand rng(29);
    std::vector<MaydayEvent> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto e = co_await next_mayday_event(src, rng);
                if (e.kind == MaydayEvent::inbox_end) co_return;
                got.push_back(std::move(e));
            }
        },
        asio::detached);
    auto settle = [&] {
        io.restart();
        io.poll();
    };
    constexpr int ROUNDS = 1000;
    for (int round = 0; round < ROUNDS; ++round) {
        settle();  // parked: nothing is ready
        src.inbox->push(peer_gone(round));
        src.decisions->push(MaydayDecision{std::to_string(round), "nonce", {}, true});
        src.controls->push(round % 2 ? MaydayControl::rotate : MaydayControl::revoke);
    }
    settle();
    src.inbox->close();
    settle();

    std::vector<std::string> sessions, requests;
    std::vector<MaydayControl> controls;
    for (auto& e : got) {
        if (e.kind == MaydayEvent::msg)
            sessions.push_back(e.message->get<ServerMsg::PeerGone>()->session);
        else if (e.kind == MaydayEvent::decision)
            requests.push_back(e.dec->request_id);
        else if (e.kind == MaydayEvent::control)
            controls.push_back(*e.ctl);
        else
            ADD_FAILURE() << "unexpected event " << e.kind;
    }
    ASSERT_EQ(sessions.size(), size_t(ROUNDS));
    ASSERT_EQ(requests.size(), size_t(ROUNDS));
    ASSERT_EQ(controls.size(), size_t(ROUNDS));
    for (int i = 0; i < ROUNDS; ++i) {
        EXPECT_EQ(sessions[i], "s" + std::to_string(i));
        EXPECT_EQ(requests[i], std::to_string(i));
        EXPECT_EQ(controls[i], i % 2 ? MaydayControl::rotate : MaydayControl::revoke);
    }
}

}  // namespace
}  // namespace zr::mayday
