#pragma once
// The capture thread: takes BGRA frames of one display, shrinks them to the pixel budget,
// converts them to I420 and leaves the newest in a one-frame mailbox.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "video/frame_convert.hpp"
#include "video/pipeline_control.hpp"

namespace zr {

namespace platform {
struct CaptureFrame;
}

struct CapturedFrame {
    std::vector<uint8_t> y, u, v;
    size_t width = 0;
    size_t height = 0;
    uint64_t capture_ms = 0;  // process_clock_ms when taken
};

struct FrameSlot {
    std::mutex mu;
    std::optional<CapturedFrame> frame;
    bool encoded = false;  // the frame in the slot went through the encoder at least once
};

// Size reports from the capture thread; sends never wait.
class SizeReports {
  public:
    void send(size_t w, size_t h);
    // The next report, or an error after `timeout`.
    Result<std::pair<size_t, size_t>> recv_for(std::chrono::milliseconds timeout);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<size_t, size_t>> q_;
};

struct CaptureArgs {
    std::shared_ptr<SizeReports> sizes;
    std::shared_ptr<PipelineControl> control;
    std::string tier_name;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<FrameSlot> slot;
    uint64_t pixel_budget = UNLIMITED_PIXELS;
    uint64_t display_index = 0;
    uint8_t capture_setting = 6;
    // Set when the thread has ended, however it ended.
    std::shared_ptr<std::atomic<bool>> finished;
};

void capture_thread(CaptureArgs args);

// Hands one converted frame to the video thread. Returns the frame it replaced, whose buffers the
// caller may reuse for its next frame.
std::optional<CapturedFrame> publish_captured_frame(FrameSlot& slot, PipelineControl& control,
                                                    CapturedFrame frame);

// The conversion's state from frame to frame: the output size and the buffers of the frame the
// slot gave back last, which the next frame is converted into (fresh buffers for every frame
// cost page faults of their own, and a separate work plane would cost a copy).
struct FrameConverter {
    size_t dst_w = 0, dst_h = 0;
    bool fresh = true;  // no frame of this size made yet: uncovered samples start at 0
    std::optional<CapturedFrame> spare;

    void set_size(size_t w, size_t h) { dst_w = w, dst_h = h, fresh = true; }
};

// Converts src one to one, or shrinks it with the box filter, into a frame of the converter's
// output size. Samples that src does not cover keep the values of the frame published before
// (found in the slot), or 0 after a size change. The result is to be published before the next
// frame is converted.
CapturedFrame convert_captured(FrameConverter& c, FrameSlot& slot, const BgraSource& src,
                               bool one_to_one, uint64_t capture_ms);

// A frame the capture library lent, converted as above into a frame of the budget's size for the
// frame's own size (a new size changes the converter's). A frame lent unscaled is scaled from its
// own pixels in the same pass, so no frame is touched twice.
CapturedFrame convert_lent_frame(FrameConverter& c, FrameSlot& slot,
                                 const platform::CaptureFrame& f, uint64_t budget,
                                 uint64_t capture_ms);

}  // namespace zr
