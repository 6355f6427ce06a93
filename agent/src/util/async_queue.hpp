#pragma once
// An unbounded first-in-first-out queue between threads or tasks: pushing never waits; a
// consumer awaits the next value. After close() the values already queued are still taken, then
// pop() reports the end. A producer that must stay bounded gives each value a weight (its bytes)
// and awaits wait_room() before reading more.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/notifier.hpp"

namespace zr {

template <typename T>
class AsyncQueue {
  public:
    // False when the queue is closed; the value is dropped then.
    bool push(T value, size_t weight = 0) {
        std::vector<std::shared_ptr<Notifier>> wake;
        {
            std::lock_guard lk(mu_);
            if (closed_) return false;
            q_.emplace_back(std::move(value), weight);
            weight_ += weight;
            wake.swap(waiting_);
        }
        for (auto& w : wake) w->try_send(boost::system::error_code{});
        return true;
    }

    void close() {
        std::vector<std::shared_ptr<Notifier>> wake;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            wake.swap(waiting_);
            wake.insert(wake.end(), room_waiting_.begin(), room_waiting_.end());
            room_waiting_.clear();
        }
        for (auto& w : wake) w->try_send(boost::system::error_code{});
    }

    std::optional<T> try_pop() {
        std::vector<std::shared_ptr<Notifier>> wake;
        std::optional<T> v;
        {
            std::lock_guard lk(mu_);
            if (q_.empty()) return std::nullopt;
            v = take_front(wake);
        }
        for (auto& w : wake) w->try_send(boost::system::error_code{});
        return v;
    }

    // Completes once the queued weight is below `limit` or the queue is closed. Cancellable.
    boost::asio::awaitable<void> wait_room(size_t limit) {
        std::shared_ptr<Notifier> note;
        for (;;) {
            {
                std::lock_guard lk(mu_);
                if (weight_ < limit || closed_) co_return;
                if (!note)
                    note = std::make_shared<Notifier>(co_await boost::asio::this_coro::executor, 1);
                room_waiting_.push_back(note);
            }
            co_await note->async_receive(boost::asio::use_awaitable);
        }
    }

    // Completes once a value is queued or the queue is closed, and takes nothing: raced against
    // other waits (||), a losing branch then has no value to throw away. Cancellable.
    boost::asio::awaitable<void> wait_ready() {
        Parked parked{this, nullptr};
        const auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            {
                std::lock_guard lk(mu_);
                if (!q_.empty() || closed_) co_return;
                park_once(waiting_, parked.note, ex);
            }
            co_await parked.note->async_receive(boost::asio::use_awaitable);
        }
    }

    // The next value; nullopt once the queue is closed and drained. Cancellable, but a value it
    // took just before a cancellation is lost with it: never race it against another wait.
    boost::asio::awaitable<std::optional<T>> pop() {
        Parked parked{this, nullptr};
        for (;;) {
            {
                std::vector<std::shared_ptr<Notifier>> wake;
                std::optional<T> v;
                {
                    std::lock_guard lk(mu_);
                    if (!q_.empty()) v = take_front(wake);
                }
                for (auto& w : wake) w->try_send(boost::system::error_code{});
                if (v) co_return v;
            }
            {
                std::lock_guard lk(mu_);
                if (!q_.empty()) continue;
                if (closed_) co_return std::nullopt;
                park_once(waiting_, parked.note, co_await boost::asio::this_coro::executor);
            }
            co_await parked.note->async_receive(boost::asio::use_awaitable);
        }
    }

    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

    size_t size() const {
        std::lock_guard lk(mu_);
        return q_.size();
    }

  private:
    // A waiter's notifier, taken off the list when the wait ends: a wait that lost a race (||)
    // many times over must not leave a notifier behind each time.
    struct Parked {
        AsyncQueue* q;
        std::shared_ptr<Notifier> note;
        ~Parked() {
            if (!note) return;
            std::lock_guard lk(q->mu_);
            std::erase(q->waiting_, note);
        }
    };

    // `mu_` held; the room waiters to wake go to `wake`.
    T take_front(std::vector<std::shared_ptr<Notifier>>& wake) {
        T v = std::move(q_.front().first);
        weight_ -= q_.front().second;
        q_.pop_front();
        wake.swap(room_waiting_);
        return v;
    }

    mutable std::mutex mu_;
    std::deque<std::pair<T, size_t>> q_;
    size_t weight_ = 0;
    bool closed_ = false;
    std::vector<std::shared_ptr<Notifier>> waiting_;
    std::vector<std::shared_ptr<Notifier>> room_waiting_;
};

}  // namespace zr
