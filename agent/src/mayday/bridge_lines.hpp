#pragma once
// Lines between the desktop app and the agent: the support invitation's lines on standard
// output, and the reader of the app's lines on standard input (both run modes).
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/run_state.hpp"
#include "mayday/bridge_reader.hpp"
#include "mayday/mayday_messages.hpp"
#include "util/async_queue.hpp"

namespace zr::mayday {

// The sending side of a queue with several producers: the queue closes when the last copy of
// its senders goes. Sends never wait; a send to a closed queue is dropped.
template <typename T>
class QueueSender {
  public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<AsyncQueue<T>> q)
        : q_(q), closer_(nullptr, [q](void*) { q->close(); }) {}
    void send(T value) const {
        if (q_) q_->push(std::move(value));
    }
    explicit operator bool() const { return q_ != nullptr; }

  private:
    std::shared_ptr<AsyncQueue<T>> q_;
    std::shared_ptr<void> closer_;
};

using ControlQueue = AsyncQueue<MaydayControl>;
using DecisionQueue = AsyncQueue<MaydayDecision>;

// True when ZR_UI_BRIDGE is exactly "1", read afresh.
bool bridged();

void emit_mayday_invite(const MaydayInvite& invite);
void emit_mayday_approval(const MaydayApproval& approval);
void emit_mayday_active(const std::string& session, const std::string& request_id,
                        const ScopeList& scopes);
void emit_mayday_cancelled(const std::string& request_id, const std::string& approval_nonce,
                           const std::string& code, const std::string& reason);
void emit_mayday_ended(const std::string& session, const std::string& reason);
void emit_mayday_error(const std::optional<std::string>& code, const std::string& message,
                       std::optional<uint64_t> retry_after, bool invite_active);
// A bare line ("ZR_MAYDAY_RECONNECTING", "ZR_MAYDAY_REVOKED") when bridged.
void emit_bare_line(const char* name);

// The six lines of the console box with the support code.
std::string console_box(const std::string& code);

}  // namespace zr::mayday

namespace zr {
struct MaydayControls;
}

namespace zr::mayday {
// Acts on one trimmed line of the app; `controls` is null in "run".
void handle_bridge_line(std::string_view line, PendingApprovals* pending,
                        const MaydayControls* controls);
}  // namespace zr::mayday

namespace zr {

// What the support invitation hands the app's line reader; absent in "run".
struct MaydayControls {
    mayday::QueueSender<mayday::MaydayControl> control;
    mayday::QueueSender<mayday::MaydayDecision> decisions;
    SharedFlag local_stop;
};

// Reads the desktop app's lines on standard input for the life of the process.
boost::asio::awaitable<void> ui_bridge_command_reader(std::shared_ptr<PendingApprovals> pending,
                                                      std::shared_ptr<MaydayControls> controls);

}  // namespace zr
