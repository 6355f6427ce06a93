#pragma once
// A files channel that records what a download sends; its buffered amount, closing and send
// failures are set by the test.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "files/download.hpp"
#include "util/json.hpp"

namespace zr::files {

// Records what a download sends; its buffered amount is set by the test.
class FakeSink final : public FilesSink {
  public:
    struct Msg {
        bool text;
        std::string bytes;
        json value() const { return *parse_json(bytes); }
    };
    Result<void> send_text(std::string_view t) override { return add({true, std::string(t)}); }
    Result<void> send_binary(std::span<const uint8_t> b) override {
        return add({false, std::string(reinterpret_cast<const char*>(b.data()), b.size())});
    }
    uint64_t buffered_amount() const override { return buffered.load(); }
    bool closed() const override { return is_closed.load(); }

    std::vector<Msg> all() const {
        std::lock_guard lk(mu);
        return msgs;
    }
    bool wait(const std::function<bool(const std::vector<Msg>&)>& pred,
              std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, timeout, [&] { return pred(msgs); });
    }
    std::atomic<uint64_t> buffered{0};
    std::atomic<bool> is_closed{false};
    std::atomic<int> fail_after{-1};  // sends that succeed before every send fails
    std::function<void(size_t)> on_send;

  private:
    Result<void> add(Msg m) {
        size_t n;
        {
            std::lock_guard lk(mu);
            if (fail_after.load() >= 0 && static_cast<int>(msgs.size()) >= fail_after.load())
                return fail("closed");
            msgs.push_back(std::move(m));
            n = msgs.size();
        }
        cv.notify_all();
        if (on_send) on_send(n);
        return {};
    }
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Msg> msgs;
};

struct Received {
    std::vector<json> texts;
    std::string data;  // payloads joined
    std::vector<uint8_t> flags;
    std::vector<size_t> frame_sizes;
};

inline Received split(const std::vector<FakeSink::Msg>& msgs) {
    Received r;
    for (auto& m : msgs) {
        if (m.text) {
            r.texts.push_back(m.value());
        } else {
            r.flags.push_back(static_cast<uint8_t>(m.bytes[0]));
            r.frame_sizes.push_back(m.bytes.size());
            r.data += m.bytes.substr(1);
        }
    }
    return r;
}

}  // namespace zr::files
