#pragma once
// A process runner that runs nothing: it records each call and answers from a script. Tests
// install it with `platform::set_process_runner` (see ScopedRunner).
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_runner.hpp"

namespace zr::platform::fake {

class RecordingRunner final : public ProcessRunner {
  public:
    struct Call {
        std::vector<std::string> argv;
        bool waited = false;         // run() or run_shell() rather than start()
        ShellLimits shell_limits{};  // run_shell()'s
    };

    // What run() of a program answers; a program without a script exits 0 with no output.
    void script(const std::string& program, ProcessOutput out) {
        std::lock_guard lk(mu_);
        outputs_[program] = std::move(out);
    }
    // Makes every call of that program fail to start with `error`.
    void refuse(const std::string& program, std::string error) {
        std::lock_guard lk(mu_);
        refused_[program] = std::move(error);
    }

    Result<ProcessOutput> run(const std::vector<std::string>& argv) override {
        std::lock_guard lk(mu_);
        record(argv, true);
        if (auto e = refusal(argv)) return fail(*e);
        auto it = argv.empty() ? outputs_.end() : outputs_.find(argv[0]);
        return it == outputs_.end() ? ProcessOutput{0, 0, {}, {}} : it->second;
    }

    Result<void> start(const std::vector<std::string>& argv,
                       std::function<void(ProcessExit)> on_exit) override {
        std::optional<ProcessExit> exit;
        {
            std::lock_guard lk(mu_);
            record(argv, false);
            if (auto e = refusal(argv)) return fail(*e);
            auto it = argv.empty() ? outputs_.end() : outputs_.find(argv[0]);
            if (it == outputs_.end())
                exit = ProcessExit{0, 0, {}};
            else
                exit = ProcessExit{it->second.exit_code, it->second.signal, it->second.err};
        }
        if (on_exit) on_exit(std::move(*exit));
        return {};
    }

    // Records the shell command as {"/bin/sh", "-c", command}; answers from the script of
    // "/bin/sh".
    Result<ShellRun> run_shell(const std::string& command, const ShellLimits& limits) override {
        std::lock_guard lk(mu_);
        std::vector<std::string> argv{"/bin/sh", "-c", command};
        record(argv, true);
        calls_.back().shell_limits = limits;
        if (auto e = refusal(argv)) return fail(*e);
        auto it = outputs_.find(argv[0]);
        if (it == outputs_.end()) return ShellRun{0, 0, {}, {}, false, false, {}, {}};
        auto& o = it->second;
        return ShellRun{o.exit_code, o.signal, o.out, o.err, false, false, {}, {}};
    }

    // Ends nothing: records the pid.
    Result<void> kill_process(int pid) override {
        std::lock_guard lk(mu_);
        killed_.push_back(pid);
        return {};
    }

    std::vector<int> killed() const {
        std::lock_guard lk(mu_);
        return killed_;
    }

    std::vector<Call> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    std::vector<std::vector<std::string>> argvs() const {
        std::lock_guard lk(mu_);
        std::vector<std::vector<std::string>> r;
        for (auto& c : calls_) r.push_back(c.argv);
        return r;
    }
    // Waits until at least `n` calls were recorded; false after `timeout`.
    template <typename Duration>
    bool wait_for_calls(size_t n, Duration timeout) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
    }

  private:
    void record(const std::vector<std::string>& argv, bool waited) {
        Call c;
        c.argv = argv;
        c.waited = waited;
        calls_.push_back(std::move(c));
        cv_.notify_all();
    }
    std::optional<std::string> refusal(const std::vector<std::string>& argv) const {
        if (argv.empty()) return "no program to run";
        auto it = refused_.find(argv[0]);
        if (it == refused_.end()) return std::nullopt;
        return it->second;
    }

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Call> calls_;
    std::map<std::string, ProcessOutput> outputs_;
    std::map<std::string, std::string> refused_;
    std::vector<int> killed_;
};

// Installs a recording runner for one scope and puts the previous one back.
class ScopedRunner {
  public:
    ScopedRunner() : runner_(std::make_shared<RecordingRunner>()) {
        previous_ = set_process_runner(runner_);
    }
    ~ScopedRunner() { set_process_runner(previous_); }
    ScopedRunner(const ScopedRunner&) = delete;
    ScopedRunner& operator=(const ScopedRunner&) = delete;
    RecordingRunner& operator*() { return *runner_; }
    RecordingRunner* operator->() { return runner_.get(); }

  private:
    std::shared_ptr<RecordingRunner> runner_;
    std::shared_ptr<ProcessRunner> previous_;
};

}  // namespace zr::platform::fake
