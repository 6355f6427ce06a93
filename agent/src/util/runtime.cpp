#include "util/runtime.hpp"

#include <atomic>

#include "util/panic.hpp"
#include "util/thread_name.hpp"

namespace zr {
namespace {
std::atomic<Runtime*> g_current{nullptr};

// A blocking-pool thread without work for this long ends.
constexpr auto BLOCKING_IDLE_END = std::chrono::seconds(10);
// Slow blocking work run at once: each fleet command holds four threads and a child process, so
// a flood of them is held to 64 threads and 16 children while the rest wait their turn.
constexpr size_t SLOW_BLOCKING_THREADS = 16;

unsigned default_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : n;
}
}  // namespace

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)),
      blocking_(blocking_threads == 0 ? default_threads() * 4 : blocking_threads,
                BLOCKING_IDLE_END),
      slow_blocking_(SLOW_BLOCKING_THREADS, BLOCKING_IDLE_END) {
    if (threads == 0) threads = default_threads();
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            name_this_thread("zr-worker");
            // A panic ends the task it happened in; the thread serves the others on.
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const Panic&) {
                }
            }
        });
    Runtime* expected = nullptr;
    g_current.compare_exchange_strong(expected, this);
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    blocking_.stop();
    slow_blocking_.stop();
    blocking_.join();
    slow_blocking_.join();
    Runtime* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

Runtime* Runtime::current() {
    return g_current.load();
}

}  // namespace zr
