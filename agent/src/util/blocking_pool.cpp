#include "util/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "util/thread_name.hpp"

namespace zr {

struct BlockingPool::State {
    std::mutex mu;
    std::condition_variable work_cv, done_cv;
    std::deque<std::move_only_function<void()>> jobs;
    size_t max_threads = 1, live = 0, idle = 0;
    std::chrono::milliseconds idle_end{0};
    bool stopped = false;
};

namespace {

// Threads are detached and share the state, so one that ends on its own needs nobody to join it.
void worker(std::shared_ptr<BlockingPool::State> s) {
    name_this_thread("zr-blocking");
    std::unique_lock lk(s->mu);
    for (;;) {
        ++s->idle;
        bool woke =
            s->work_cv.wait_for(lk, s->idle_end, [&] { return s->stopped || !s->jobs.empty(); });
        --s->idle;
        if (s->stopped || !woke) break;
        auto job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lk.unlock();
        try {
            job();
        } catch (...) {
            // A job reports its own failures; one that throws must not end the thread.
        }
        job = nullptr;  // its captures go before the next wait
        lk.lock();
    }
    if (--s->live == 0) s->done_cv.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds idle_end)
    : state_(std::make_shared<State>()) {
    state_->max_threads = max_threads == 0 ? 1 : max_threads;
    state_->idle_end = idle_end;
}

BlockingPool::~BlockingPool() {
    stop();
    join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
    State& s = *state_;
    bool spawn = false;
    {
        std::lock_guard lk(s.mu);
        if (s.stopped) return;
        s.jobs.push_back(std::move(job));
        // A waiting thread that has not yet taken an earlier job counts as busy.
        if (s.idle < s.jobs.size() && s.live < s.max_threads) {
            ++s.live;
            spawn = true;
        }
    }
    if (spawn) {
        try {
            std::thread(worker, state_).detach();
        } catch (...) {
            std::lock_guard lk(s.mu);
            if (--s.live == 0) s.done_cv.notify_all();
            if (s.live == 0) throw;  // nothing would ever run the job
        }
    } else {
        s.work_cv.notify_one();
    }
}

void BlockingPool::stop() {
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lk(state_->mu);
        state_->stopped = true;
        dropped.swap(state_->jobs);
    }
    state_->work_cv.notify_all();
}

void BlockingPool::join() {
    std::unique_lock lk(state_->mu);
    state_->done_cv.wait(lk, [&] { return state_->live == 0; });
}

size_t BlockingPool::threads() const {
    std::lock_guard lk(state_->mu);
    return state_->live;
}

}  // namespace zr
