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
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        Runtime::current()->blocking(),
        [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
        asio::use_awaitable);
}

}  // namespace zr
