#pragma once
// An input sink that injects nothing: it records every record and can be told to refuse.
#include <mutex>
#include <variant>
#include <vector>

#include "platform/input_injection.hpp"

namespace zr::platform::fake {

class RecordingInput final : public InputSink {
  public:
    using Record = std::variant<MouseRecord, KeyRecord>;

    explicit RecordingInput(DesktopRect desktop = {0, 0, 1920, 1080}) : desktop_(desktop) {}

    std::optional<DesktopRect> virtual_desktop() override {
        std::lock_guard lk(mu_);
        if (desktop_.width <= 0 || desktop_.height <= 0) return std::nullopt;
        return desktop_;
    }
    bool send_mouse(const MouseRecord& r) override { return take(r); }
    bool send_key(const KeyRecord& r) override { return take(r); }

    // The next `n` sends report failure (and are still recorded as tried).
    void refuse_next(int n) {
        std::lock_guard lk(mu_);
        refuse_ = n;
    }
    void set_desktop(DesktopRect d) {
        std::lock_guard lk(mu_);
        desktop_ = d;
    }
    // Records that were injected, in order.
    std::vector<Record> sent() const {
        std::lock_guard lk(mu_);
        return sent_;
    }
    size_t tried() const {
        std::lock_guard lk(mu_);
        return tried_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        sent_.clear();
        tried_ = 0;
    }

  private:
    bool take(Record r) {
        std::lock_guard lk(mu_);
        ++tried_;
        if (refuse_ > 0) {
            --refuse_;
            return false;
        }
        sent_.push_back(r);
        return true;
    }

    mutable std::mutex mu_;
    DesktopRect desktop_;
    std::vector<Record> sent_;
    size_t tried_ = 0;
    int refuse_ = 0;
};

}  // namespace zr::platform::fake
