#pragma once
// Runs real programs for end-to-end tests: a private temporary home per test, captured
// output, lines awaited with a deadline, and every child killed when its handle goes.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zr::test {

using namespace std::chrono_literals;

// Path of the zr-agent program under test.
std::string agent_bin();
// Path of the stand-in service program.
std::string test_service_bin();

// A fresh folder under TMPDIR, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A private user for one test: home/ (with Documents/), appdata/, config/, tmp/.
class TestHome {
  public:
    TestHome();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path appdata() const { return root() / "appdata"; }
    std::filesystem::path xdg_config() const { return root() / "config"; }
    std::filesystem::path tmp() const { return root() / "tmp"; }
    // The agent's data folder under this home.
    std::filesystem::path data_dir() const { return appdata() / "Vemto"; }
    // HOME, APPDATA, XDG_CONFIG_HOME and TMPDIR pointing here; PATH starting with stand_in_bin().
    std::map<std::string, std::optional<std::string>> env() const;

    // Recording stand-ins of the programs through which the agent acts on the machine
    // (loginctl, systemctl, systemd-inhibit, lp, lpstat, xdg-open), so no test locks, powers off,
    // prints or opens a browser for real. Each call appends its arguments to a log; each exits 0
    // with no output unless answered otherwise.
    std::filesystem::path stand_in_bin() const { return root() / "bin"; }
    // The calls so far, oldest first: the program's name, then its arguments.
    std::vector<std::vector<std::string>> stand_in_calls() const;
    // What the stand-in `program` prints on standard output and its exit status from now on.
    void stand_in_answer(const std::string& program, const std::string& out, int status = 0) const;

  private:
    TempDir dir_;
};

enum class Stream { out, err };

struct SpawnOptions {
    std::string program;
    std::vector<std::string> args;  // without the program itself
    // Overrides of the inherited environment; nullopt removes the variable. ZR_*, VEMTO_* and
    // SPDLOG_LEVEL are never inherited.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> stdin_bytes;  // written, then standard input is closed
    bool stdin_pipe = false;                 // keep standard input open for write_stdin()
    std::filesystem::path cwd;               // empty: inherit
};

class Process {
  public:
    // Starts the program; throws std::runtime_error when it cannot be started.
    explicit Process(SpawnOptions options);
    ~Process();  // kills the process group and reaps
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    bool write_stdin(std::string_view bytes);
    void close_stdin();

    // The first complete line (without its line feed) at index >= `from` that matches.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds timeout,
                                         Stream stream = Stream::out, size_t from = 0);
    // Shorthand: a line that contains `needle`.
    std::optional<std::string> wait_line_containing(std::string_view needle,
                                                    std::chrono::milliseconds timeout,
                                                    Stream stream = Stream::out, size_t from = 0);

    // Exit status (128 + signal for a signal); nullopt when still running at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Waits for exit and for both outputs to reach their end.
    std::optional<int> wait_finished(std::chrono::milliseconds timeout);

    std::string out() const;
    std::string err() const;
    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;

    // SIGKILL to the process group (the program and whatever it started).
    void kill();
    void signal(int sig);

  private:
    void reader_loop();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int pid_fd_ = -1;
    int wake_fd_ = -1;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    // Raw output, and its complete lines split as they arrive: a waiter looks only at new lines,
    // so it never holds the reader up for long (a stalled reader makes the agent drop log lines).
    std::string out_, err_;
    std::vector<std::string> out_list_, err_list_;
    size_t out_split_ = 0, err_split_ = 0;
    bool out_eof_ = false, err_eof_ = false;
    std::optional<int> status_;
    std::thread reader_;
};

// Runs zr-agent with `args` in `home`; `env` adds to or overrides the home's variables.
std::unique_ptr<Process> spawn_agent(const TestHome& home, std::vector<std::string> args,
                                     std::map<std::string, std::optional<std::string>> env = {},
                                     std::optional<std::string> stdin_bytes = std::nullopt,
                                     bool stdin_pipe = false);

// Whole file as text; "" when it does not exist.
std::string read_file(const std::filesystem::path& path);

}  // namespace zr::test
