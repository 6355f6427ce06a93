#include "roof/mayday_events.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 misreads the sized delete of asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zr::mayday {
namespace {

namespace asio = boost::asio;
using Clock = MaydayEventSources::Clock;
constexpr int BRANCHES = 5;

std::optional<MaydayEvent> ready_branch(const MaydayEventSources& s, int branch) {
    switch (branch) {
        case 0:
            if (!s.inbox) break;
            if (auto m = s.inbox->try_pop())
                return MaydayEvent{MaydayEvent::msg, std::move(*m), {}, {}};
            if (s.inbox->closed()) return MaydayEvent{MaydayEvent::inbox_end, {}, {}, {}};
            break;
        case 1:
            if (!s.decisions) break;
            if (auto d = s.decisions->try_pop())
                return MaydayEvent{MaydayEvent::decision, {}, std::move(*d), {}};
            if (s.decisions->closed())
                return MaydayEvent{MaydayEvent::decisions_closed, {}, {}, {}};
            break;
        case 2:
            if (!s.controls) break;
            if (auto c = s.controls->try_pop())
                return MaydayEvent{MaydayEvent::control, {}, {}, *c};
            if (s.controls->closed()) return MaydayEvent{MaydayEvent::controls_closed, {}, {}, {}};
            break;
        case 3:
            if (Clock::now() >= s.registration_deadline)
                return MaydayEvent{MaydayEvent::reg_timeout, {}, {}, {}};
            break;
        case 4:
            if (Clock::now() >= s.ack_deadline)
                return MaydayEvent{MaydayEvent::ack_timeout, {}, {}, {}};
            break;
    }
    return std::nullopt;
}

std::optional<MaydayEvent> ready_event(const MaydayEventSources& s, std::minstd_rand& rng) {
    int start = static_cast<int>(rng() % BRANCHES);
    for (int i = 0; i < BRANCHES; ++i)
        if (auto e = ready_branch(s, (start + i) % BRANCHES)) return e;
    return std::nullopt;
}

// Waits until the queue has a value or is closed; a null queue never becomes ready.
template <typename T>
asio::awaitable<void> ready(std::shared_ptr<AsyncQueue<T>> q) {
    if (q) co_return co_await q->wait_ready();
    asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<void> deadline(Clock::time_point at) {
    asio::steady_timer t(co_await asio::this_coro::executor, at);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<MaydayEvent> next_mayday_event(const MaydayEventSources& sources,
                                               std::minstd_rand& rng) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (auto e = ready_event(sources, rng)) co_return std::move(*e);
        // Only readiness is raced: the value is taken above, by the branch that is chosen.
        co_await (ready(sources.inbox) || ready(sources.decisions) || ready(sources.controls) ||
                  deadline(sources.registration_deadline) || deadline(sources.ack_deadline));
    }
}

}  // namespace zr::mayday
