#pragma once
// The process's async runtime: one io_context run by a pool of threads, and one
// blocking pool for work that must not hold a runtime thread.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "util/blocking_pool.hpp"

namespace zr {

namespace asio = boost::asio;

class Runtime {
  public:
    // threads == 0: one per core. blocking_threads is the most the blocking pool runs at once
    // (0: four per core); they start as work comes.
    explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    BlockingPool& blocking() { return blocking_; }
    // For blocking work that waits on other programs and may take minutes (fleet commands):
    // bounded on its own, so however much of it is queued, the blocking pool stays free for
    // quick work.
    BlockingPool& slow_blocking() { return slow_blocking_; }

    // Stops accepting work, lets running handlers finish, joins threads.
    void shutdown();

    // The runtime of this process; set by whoever builds it first (main or a test).
    static Runtime* current();

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    BlockingPool blocking_;
    BlockingPool slow_blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// Runs `f` on `pool` (one of the current runtime's) and resumes with its result.
// An exception thrown by `f` is rethrown to the awaiting coroutine.
// Pass a named callable (or std::move of one) when it captures anything non-trivial: g++ 12
// destroys a temporary lambda written inside a co_await expression twice.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking_on(BlockingPool& pool, F f) {
    using R = std::invoke_result_t<F>;
    using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    Out out = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::exception_ptr, Out)>(
        [&f, &pool](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            pool.post([f = std::move(f), h = std::move(handler), work = std::move(work)]() mutable {
                std::exception_ptr ep;
                Out o{};
                try {
                    if constexpr (std::is_void_v<R>)
                        f();
                    else
                        o.emplace(f());
                } catch (...) {
                    ep = std::current_exception();
                }
                asio::post(work.get_executor(), [h = std::move(h), ep, o = std::move(o)]() mutable {
                    std::move(h)(ep, std::move(o));
                });
            });
        },
        asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// run_blocking_on the current runtime's blocking pool.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    return run_blocking_on(Runtime::current()->blocking(), std::move(f));
}

}  // namespace zr
