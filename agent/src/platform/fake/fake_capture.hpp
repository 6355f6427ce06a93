#pragma once
// A scripted screen capture: tests give it display targets and the frames (or the error) each
// capturer delivers.
#include <deque>
#include <mutex>
#include <thread>

#include "platform/capture.hpp"

namespace zr::platform {

struct FakeFrame {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

struct FakeCaptureScript {
    std::mutex mu;
    std::deque<FakeFrame> frames;
    bool fail_when_empty = false;  // after the last frame the source disconnects
    uint64_t replaced = 0;
    int started = 0, stopped = 0;
};

class FakeCapturer final : public Capturer {
  public:
    FakeCapturer(std::shared_ptr<FakeCaptureScript> s, CaptureTarget t) : s_(std::move(s)), t_(t) {}
    Result<void> start() override {
        std::lock_guard lk(s_->mu);
        ++s_->started;
        return {};
    }
    std::pair<uint32_t, uint32_t> output_size() override { return {t_.width, t_.height}; }
    Result<FrameResult> next_frame(std::chrono::steady_clock::time_point deadline) override {
        {
            std::lock_guard lk(s_->mu);
            if (!s_->frames.empty()) {
                held_ = std::move(s_->frames.front());
                s_->frames.pop_front();
                return FrameResult{FrameWait::frame,
                                   {held_.width, held_.height, true, held_.pixels}};
            }
            if (s_->fail_when_empty) return fail("source disconnected");
        }
        std::this_thread::sleep_until(deadline);
        return FrameResult{FrameWait::timeout, {}};
    }
    uint64_t take_replaced_count() override {
        std::lock_guard lk(s_->mu);
        return std::exchange(s_->replaced, 0);
    }
    void stop() override {
        std::lock_guard lk(s_->mu);
        ++s_->stopped;
    }

  private:
    std::shared_ptr<FakeCaptureScript> s_;
    CaptureTarget t_;
    FakeFrame held_;
};

class FakeScreenCapture final : public ScreenCapture {
  public:
    bool is_supported = true;
    std::vector<CaptureTarget> targets;
    std::optional<std::string> build_error;
    std::shared_ptr<FakeCaptureScript> script = std::make_shared<FakeCaptureScript>();

    bool supported() override { return is_supported; }
    Result<std::vector<CaptureTarget>> display_targets() override { return targets; }
    Result<std::unique_ptr<Capturer>> build(const CaptureOptions& o) override {
        if (build_error) return fail(*build_error);
        return std::unique_ptr<Capturer>(std::make_unique<FakeCapturer>(script, o.target));
    }
};

}  // namespace zr::platform
