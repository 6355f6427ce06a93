#include "control/control_hooks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "control/clipboard_hub.hpp"
#include "control/control_channel.hpp"
#include "control/injector.hpp"
#include "control/input_message.hpp"
#include "control/power.hpp"
#include "session/receipt.hpp"
#include "session/session_end.hpp"
#include "session/session_hooks.hpp"
#include "util/runtime.hpp"

namespace zr {

InputChannelHandlers start_session_input(const std::string& session_id, uint64_t monitor,
                                         bool paste_allowed) {
    auto [tx, rx] = InputQueue::create();
    spawn_injector(std::move(rx), monitor,
                   [session_id](std::string_view line) { add_receipt_line(session_id, line); });
    // The sender lives in the handlers; closing the channel lets go of it, so the injector
    // ends and releases what the session holds.
    auto sender = std::make_shared<std::optional<InputQueue::Sender>>(std::move(tx));
    auto mu = std::make_shared<std::mutex>();
    InputChannelHandlers h;
    h.message = [sender, mu, paste_allowed](webrtc::DataChannelMessage m) {
        auto item = parse_input_message(m.data, m.is_text, paste_allowed);
        if (!item) return;
        std::lock_guard lk(*mu);
        if (*sender) (*sender)->send(std::move(*item));
    };
    h.closed = [sender, mu] {
        std::lock_guard lk(*mu);
        sender->reset();
    };
    return h;
}

void install_control_hooks() {
    set_session_lock_action([] { power_action("lock"); });
    auto& h = session_hooks();
    h.control_command = [](std::shared_ptr<const ControlChannelContext> ctx,
                           webrtc::DataChannelMessage m) { control_channel_handler(*ctx, m); };
    h.start_control_reporters = [](std::shared_ptr<const ControlChannelContext> ctx) {
        if (!ctx->caps.clipboard) return;
        auto& hub = init_clipboard_hub();
        auto& io = Runtime::current()->io();
        boost::asio::co_spawn(io,
                              blob_forwarder(hub.image_changes->subscribe(),
                                             binary_channel(ctx->channel), ctx->short_id),
                              boost::asio::detached);
        boost::asio::co_spawn(
            io, clipboard_forwarder(hub.text_changes->subscribe(), ctx->text, ctx->short_id),
            boost::asio::detached);
    };
    h.start_input = [](const std::string& session_id, uint64_t monitor, bool paste_allowed) {
        return start_session_input(session_id, monitor, paste_allowed);
    };
}

}  // namespace zr
