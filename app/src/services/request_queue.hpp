// An unbounded queue of request texts with many senders and one reader; it closes when the
// last sender is gone, which ends the reader's worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vemto {

class RequestQueue {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::string> items;
        int senders = 0;
        bool reader_gone = false;
    };

  public:
    class Sender {
      public:
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender& operator=(const Sender&) = delete;
        ~Sender() {
            std::lock_guard lock(s_->mutex);
            if (--s_->senders == 0) s_->ready.notify_all();
        }
        // False when the reader is gone; the text is then dropped.
        bool send(std::string text) {
            std::lock_guard lock(s_->mutex);
            if (s_->reader_gone) return false;
            s_->items.push_back(std::move(text));
            s_->ready.notify_one();
            return true;
        }

      private:
        std::shared_ptr<State> s_;
    };

    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) = default;
        ~Receiver() {
            if (!s_) return;
            std::lock_guard lock(s_->mutex);
            s_->reader_gone = true;
            s_->items.clear();
        }
        // The next text; nothing once the queue is empty and every sender is gone.
        std::optional<std::string> recv() {
            std::unique_lock lock(s_->mutex);
            s_->ready.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
            if (s_->items.empty()) return std::nullopt;
            std::string text = std::move(s_->items.front());
            s_->items.pop_front();
            return text;
        }

      private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace vemto
