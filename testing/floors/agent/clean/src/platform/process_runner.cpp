#include "platform/process_runner.hpp"

#include <csignal>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace zr::platform {
int kill(pid_t pid) { return ::kill(pid, SIGKILL); }
int ProcessRunner::kill(pid_t pid) { return platform::kill(pid); }

int run(char* const* argv) {
    pid_t pid = ::fork();
    if (pid == 0) ::execve(argv[0], argv, environ);
    pid_t other = 0;
    ::posix_spawn(&other, argv[0], nullptr, nullptr, argv, environ);
    return kill(pid) + kill(other);
}
}  // namespace zr::platform
