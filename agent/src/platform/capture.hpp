#pragma once
// Screen capture as the video pipeline needs it: display targets, a capturer per target that
// hands out the newest BGRA frame, and the size it will deliver.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zr::platform {

struct CaptureTarget {
    uint64_t id = 0;
    std::string title;
    uint64_t monitor_handle = 0;
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
};

// A frame the capturer lends until its next call. Rows of B, G, R, A pixels, maybe padded.
// `width` x `height` is the frame's size at the capture's output size. A capturer that cannot
// scale cheaply lends the picture unscaled, `source_width` x `source_height`, and the consumer
// scales it in the pass it makes anyway; 0 means the pixels are already width x height.
struct CaptureFrame {
    int32_t width = 0;
    int32_t height = 0;
    bool bgra = true;
    std::span<const uint8_t> pixels;
    int32_t source_width = 0;
    int32_t source_height = 0;
};

enum class FrameWait { frame, timeout, closed };

struct FrameResult {
    FrameWait kind = FrameWait::timeout;
    CaptureFrame frame;  // with FrameWait::frame
};

class Capturer {
  public:
    virtual ~Capturer() = default;
    virtual Result<void> start() = 0;
    // The frame size the capture delivers.
    virtual std::pair<uint32_t, uint32_t> output_size() = 0;
    // Waits until `deadline` for the next frame; an error means the source is disconnected.
    virtual Result<FrameResult> next_frame(std::chrono::steady_clock::time_point deadline) = 0;
    // Frames replaced before they were taken, since the last call.
    virtual uint64_t take_replaced_count() = 0;
    virtual void stop() = 0;
};

struct CaptureOptions {
    CaptureTarget target;
    uint32_t frame_rate = 30;
    uint8_t resolution_setting = 6;  // 1, 2, 3: at most 1280, 1920, 2560 wide; 6: own size
};

class ScreenCapture {
  public:
    virtual ~ScreenCapture() = default;
    virtual bool supported() = 0;
    // Display targets in the system's monitor order.
    virtual Result<std::vector<CaptureTarget>> display_targets() = 0;
    virtual Result<std::unique_ptr<Capturer>> build(const CaptureOptions& options) = 0;
};

// The capture library's sizing rule for an output resolution setting (0..5 bounded widths, 6 own).
std::pair<uint32_t, uint32_t> capture_output_size(uint32_t display_w, uint32_t display_h,
                                                  uint8_t setting);

// The machine's screen capture (XShm of the monitor's rectangle on Linux).
std::shared_ptr<ScreenCapture> system_screen_capture();

// Tests put a fake in place of the machine's capture; nullptr restores it.
void set_screen_capture_for_tests(std::shared_ptr<ScreenCapture> capture);

}  // namespace zr::platform
