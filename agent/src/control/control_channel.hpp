#pragma once
// The "control" channel's commands: parsed, checked against the session's grants, carried out.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/session_hooks.hpp"
#include "video/display_registry.hpp"
#include "video/video_pipeline.hpp"
#include "webrtc/data_channel.hpp"

namespace zr {

// What the commands act on; tests replace members.
struct ControlEffects {
    // The pipeline of a monitor (created on first use); nullptr for an index past the display list.
    std::function<std::shared_ptr<VideoPipeline>(uint64_t)> pipeline;
    std::function<std::vector<DisplayInfo>()> displays;
    // One line for standard output (the bridge writer).
    std::function<void(const std::string&)> stdout_line;
    // A reply on the session's control channel, sent from a task of its own.
    std::function<void(const ControlChannelContext&, std::string)> reply;
    // Work for the blocking pool, not awaited.
    std::function<void(std::function<void()>)> start_job;
    // The viewer's text onto the PC's clipboard, from a thread of its own; `written` runs there
    // once the text is on the clipboard.
    std::function<void(std::string, std::function<void()> written)> write_clipboard;
    std::function<void(std::string_view)> power;
    // The pipeline clock (ms), which stamps the last keyframe.
    std::function<uint64_t()> now_ms;
};
ControlEffects& control_effects();

// Handles one control message; never fails to its caller. Unknown, malformed or ungranted
// messages are dropped without a word.
void control_channel_handler(const ControlChannelContext& ctx, const webrtc::DataChannelMessage& m);

}  // namespace zr
