#pragma once
// The support driver's one wait: whichever comes first of a service message, an app decision,
// an app control and the driver's two deadlines. Nothing is taken from a queue until its branch
// is chosen, so values that arrive together are all handled, one per call.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <random>

#include "core/signaling.hpp"
#include "mayday/bridge_lines.hpp"

namespace zr::mayday {

struct MaydayEvent {
    enum Kind {
        msg,
        inbox_end,
        decision,
        decisions_closed,
        control,
        controls_closed,
        reg_timeout,
        ack_timeout
    } kind;
    std::optional<ServerMsg> message;
    std::optional<MaydayDecision> dec;
    std::optional<MaydayControl> ctl;
};

// What one wait looks at. A null queue is not watched; a deadline of max never fires.
struct MaydayEventSources {
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<ServerInbox> inbox;
    std::shared_ptr<DecisionQueue> decisions;
    std::shared_ptr<ControlQueue> controls;
    Clock::time_point registration_deadline = Clock::time_point::max();
    Clock::time_point ack_deadline = Clock::time_point::max();
};

// A ready branch at once, tried from a random starting branch so that a busy inbox does not
// starve the app's queues or the deadlines; else waits for the first branch to become ready.
// A closed queue is reported (its `..._closed` or `inbox_end` kind) every time it is watched.
boost::asio::awaitable<MaydayEvent> next_mayday_event(const MaydayEventSources& sources,
                                                      std::minstd_rand& rng);

}  // namespace zr::mayday
