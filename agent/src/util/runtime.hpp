#pragma once
// The process's async runtime: one io_context run by a pool of threads, and one
// blocking pool for work that must not hold a runtime thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace zr {

namespace asio = boost::asio;

class Runtime {
public:
    // threads == 0: one per core.
    explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking() { return blocking_; }

    // Stops accepting work, lets running handlers finish, joins threads.
    void shutdown();

    // The runtime of this process; set by whoever builds it first (main or a test).
    static Runtime* current();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// Runs `f` on the current runtime's blocking pool and resumes with its result.
// An exception thrown by `f` is rethrown to the awaiting coroutine.
namespace detail {
// A function coroutine, not a capturing lambda: g++ 12 destroys the captures of a lambda
// coroutine handed to co_spawn twice.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> call_blocking(F f) {
    co_return f();
}
}  // namespace detail

// Pass a named callable (or std::move of one) when it captures anything non-trivial: g++ 12
// destroys a temporary lambda written inside a co_await expression twice.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    return asio::co_spawn(Runtime::current()->blocking(), detail::call_blocking(std::move(f)),
                          asio::use_awaitable);
}

}  // namespace zr
