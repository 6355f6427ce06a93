#pragma once
// An unbounded first-in-first-out queue between threads or tasks: pushing never waits; a
// consumer awaits the next value. After close() the values already queued are still taken, then
// pop() reports the end.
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

namespace zr {

template <typename T>
class AsyncQueue {
    using Notifier = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

public:
    // False when the queue is closed; the value is dropped then.
    bool push(T value) {
        std::vector<std::shared_ptr<Notifier>> wake;
        {
            std::lock_guard lk(mu_);
            if (closed_) return false;
            q_.push_back(std::move(value));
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
        }
        for (auto& w : wake) w->try_send(boost::system::error_code{});
    }

    std::optional<T> try_pop() {
        std::lock_guard lk(mu_);
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }

    // The next value; nullopt once the queue is closed and drained. Cancellable.
    boost::asio::awaitable<std::optional<T>> pop() {
        std::shared_ptr<Notifier> note;
        for (;;) {
            {
                std::lock_guard lk(mu_);
                if (!q_.empty()) {
                    T v = std::move(q_.front());
                    q_.pop_front();
                    co_return v;
                }
                if (closed_) co_return std::nullopt;
                if (!note)
                    note = std::make_shared<Notifier>(co_await boost::asio::this_coro::executor, 1);
                waiting_.push_back(note);
            }
            co_await note->async_receive(boost::asio::use_awaitable);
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
    mutable std::mutex mu_;
    std::deque<T> q_;
    bool closed_ = false;
    std::vector<std::shared_ptr<Notifier>> waiting_;
};

}  // namespace zr
