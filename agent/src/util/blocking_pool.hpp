#pragma once
// Threads for work that blocks, started when work arrives and none is free, and ended after a
// while without work: an idle agent keeps none.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zr {

class BlockingPool {
  public:
    BlockingPool(size_t max_threads, std::chrono::milliseconds idle_end);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread; jobs wait in order while all max_threads are busy.
    // Ignored after stop().
    void post(std::move_only_function<void()> job);

    // Drops the jobs not yet started; threads end when their current job is done.
    void stop();
    // Waits until every thread has ended.
    void join();

    size_t threads() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zr
