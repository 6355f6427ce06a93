#pragma once
// One broadcast for the whole agent: a bounded ring of the latest values; every receiver
// reads each value once, a receiver that falls behind the ring is told how many it missed
// and goes on from the oldest value kept. Usable from coroutines and from plain threads.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/notifier.hpp"

namespace zr {

enum class RecvStatus { value, lagged, closed };

template <typename T>
struct Received {
    RecvStatus status = RecvStatus::closed;
    std::optional<T> value;  // set with RecvStatus::value
    uint64_t skipped = 0;    // set with RecvStatus::lagged
};

template <typename T>
class Broadcast {
    struct State;

  public:
    class Receiver {
      public:
        Receiver() = default;
        Receiver(Receiver&& o) noexcept
            : st_(std::move(o.st_)), next_(o.next_), note_(std::move(o.note_)) {}
        Receiver& operator=(Receiver&& o) noexcept {
            release();
            st_ = std::move(o.st_);
            next_ = o.next_;
            note_ = std::move(o.note_);
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { release(); }

        // Next value, a lag notice, or closed; never blocks.
        std::optional<Received<T>> try_recv() {
            std::lock_guard lk(st_->mu);
            return take_locked();
        }

        // Waits up to `timeout` on the calling thread; nullopt when nothing came.
        template <typename Rep, typename Period>
        std::optional<Received<T>> recv_for(std::chrono::duration<Rep, Period> timeout) {
            std::unique_lock lk(st_->mu);
            std::optional<Received<T>> r;
            st_->cv.wait_for(lk, timeout, [&] { return (r = take_locked()).has_value(); });
            return r;
        }

        // Awaits the next outcome on a coroutine. Cancellable.
        boost::asio::awaitable<Received<T>> recv() {
            for (;;) {
                {
                    std::lock_guard lk(st_->mu);
                    if (auto r = take_locked()) co_return std::move(*r);
                    park_once(st_->waiting, note_, co_await boost::asio::this_coro::executor);
                }
                // A stale wake-up from an earlier, cancelled wait only costs one more loop.
                co_await note_->async_receive(boost::asio::use_awaitable);
            }
        }

        // Completes once recv() would not wait (a value, a lag notice or the close) and takes
        // nothing: raced against another wait (||), a losing branch has no value to throw away,
        // where a losing recv() may already have taken one. Cancellable.
        boost::asio::awaitable<void> ready() {
            for (;;) {
                {
                    std::lock_guard lk(st_->mu);
                    const State& s = *st_;
                    if (next_ < s.head_seq + s.buf.size() || s.closed) co_return;
                    park_once(st_->waiting, note_, co_await boost::asio::this_coro::executor);
                }
                co_await note_->async_receive(boost::asio::use_awaitable);
            }
        }

        bool valid() const { return st_ != nullptr; }

        // Values waiting for this receiver.
        size_t queued() const {
            std::lock_guard lk(st_->mu);
            const State& s = *st_;
            uint64_t from = std::max(next_, s.head_seq);
            return static_cast<size_t>(s.head_seq + s.buf.size() - from);
        }

      private:
        friend class Broadcast;
        Receiver(std::shared_ptr<State> st, uint64_t next) : st_(std::move(st)), next_(next) {}

        void release() {
            if (!st_) return;
            std::lock_guard lk(st_->mu);
            --st_->receivers;
            // A receiver dropped mid-wait (its task torn down) must not be woken later: its
            // notifier may belong to an executor that is gone.
            if (note_) std::erase(st_->waiting, note_);
            st_.reset();
        }

        std::optional<Received<T>> take_locked() {
            State& s = *st_;
            if (next_ < s.head_seq) {
                Received<T> r{RecvStatus::lagged, std::nullopt, s.head_seq - next_};
                next_ = s.head_seq;
                return r;
            }
            if (next_ < s.head_seq + s.buf.size()) {
                Received<T> r{RecvStatus::value, s.buf[next_ - s.head_seq], 0};
                ++next_;
                return r;
            }
            if (s.closed) return Received<T>{RecvStatus::closed, std::nullopt, 0};
            return std::nullopt;
        }

        std::shared_ptr<State> st_;
        uint64_t next_ = 0;
        std::shared_ptr<Notifier> note_;
    };

    explicit Broadcast(size_t capacity) : st_(std::make_shared<State>()) {
        st_->capacity = capacity == 0 ? 1 : capacity;
    }
    ~Broadcast() { close(); }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    static std::shared_ptr<Broadcast> create(size_t capacity) {
        return std::make_shared<Broadcast>(capacity);
    }

    // Publishes to every receiver; returns how many receivers there were.
    size_t publish(T value) {
        std::vector<std::shared_ptr<Notifier>> wake;
        size_t n;
        {
            std::lock_guard lk(st_->mu);
            State& s = *st_;
            if (s.closed) return 0;
            s.buf.push_back(std::move(value));
            if (s.buf.size() > s.capacity) {
                s.buf.pop_front();
                ++s.head_seq;
            }
            n = s.receivers;
            wake.swap(s.waiting);
        }
        st_->cv.notify_all();
        for (auto& w : wake) w->try_send(boost::system::error_code{});
        return n;
    }

    // A receiver sees only values published after this call.
    Receiver subscribe() {
        std::unique_lock lk(st_->mu);
        ++st_->receivers;
        Receiver r(st_, st_->head_seq + st_->buf.size());
        lk.unlock();
        st_->cv.notify_all();  // a producer waiting for its first receiver
        return r;
    }

    // Waits until there is a receiver or the timeout passed; true when there is one.
    bool wait_for_receiver(std::chrono::milliseconds timeout) const {
        std::unique_lock lk(st_->mu);
        return st_->cv.wait_for(lk, timeout, [&] { return st_->receivers > 0; });
    }

    // Receivers drain what is buffered, then see closed.
    void close() {
        std::vector<std::shared_ptr<Notifier>> wake;
        {
            std::lock_guard lk(st_->mu);
            if (st_->closed) return;
            st_->closed = true;
            wake.swap(st_->waiting);
        }
        st_->cv.notify_all();
        for (auto& w : wake) w->try_send(boost::system::error_code{});
    }

    bool is_closed() const {
        std::lock_guard lk(st_->mu);
        return st_->closed;
    }

    size_t receiver_count() const {
        std::lock_guard lk(st_->mu);
        return st_->receivers;
    }

  private:
    struct State {
        mutable std::mutex mu;
        std::condition_variable cv;
        std::deque<T> buf;
        uint64_t head_seq = 0;  // sequence number of buf.front()
        size_t capacity = 1;
        size_t receivers = 0;
        bool closed = false;
        std::vector<std::shared_ptr<Notifier>> waiting;  // coroutines parked in recv()
    };

    std::shared_ptr<State> st_;
};

template <typename T>
using BroadcastReceiver = typename Broadcast<T>::Receiver;

}  // namespace zr
