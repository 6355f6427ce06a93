#pragma once
// An asynchronous lock with one holder: waiters suspend instead of blocking a runtime thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

namespace zr {

class AsyncLock {
    using Slot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  public:
    // Releases the lock when it goes out of scope.
    class Guard {
      public:
        Guard() = default;
        explicit Guard(std::shared_ptr<Slot> s) : slot_(std::move(s)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& o) noexcept {
            release();
            slot_ = std::move(o.slot_);
            return *this;
        }
        ~Guard() { release(); }
        explicit operator bool() const { return slot_ != nullptr; }
        void release() {
            if (slot_) slot_->try_receive([](boost::system::error_code) {});
            slot_.reset();
        }

      private:
        std::shared_ptr<Slot> slot_;
    };

    template <typename Executor>
    explicit AsyncLock(Executor ex) : slot_(std::make_shared<Slot>(ex, 1)) {}

    boost::asio::awaitable<Guard> lock() {
        co_await slot_->async_send(boost::system::error_code{}, boost::asio::use_awaitable);
        co_return Guard(slot_);
    }

    // Takes the lock only when it is free; an empty guard otherwise.
    Guard try_lock() {
        if (slot_->try_send(boost::system::error_code{})) return Guard(slot_);
        return Guard();
    }

  private:
    std::shared_ptr<Slot> slot_;
};

}  // namespace zr
