// Child processes: started with posix_spawn, pipes close-on-exec on the app's side.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vemto {

enum class Stdio { Inherit, Pipe, Null };

struct SpawnOptions {
    std::filesystem::path program;                         // absolute: nothing is looked up on PATH
    std::vector<std::string> args;                         // after the program name
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) ours
    std::vector<std::string> env_drop_prefixes;            // our variables left out by name prefix
    Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
};

class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ~ChildProcess();  // closes our pipe ends; never ends or waits for the process

    pid_t pid() const { return pid_; }
    // Whether the process has not ended yet (it is reaped once it has).
    bool running();
    // Ends it by force (SIGKILL) and waits for it.
    void kill_and_wait();
    // Waits for the end; the exit status, or -1 when it did not exit normally.
    int wait();
    // Our ends of its pipes (-1 when not piped); take_* hands one over to the caller.
    int stdin_fd() const { return in_; }
    int take_stdout() { return std::exchange(out_, -1); }
    int take_stderr() { return std::exchange(err_, -1); }
    int take_stdin() { return std::exchange(in_, -1); }
    void close_stdin();

  private:
    friend std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions&);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options);

// The folder of this program's own file.
std::filesystem::path own_exe_path();

}  // namespace vemto
