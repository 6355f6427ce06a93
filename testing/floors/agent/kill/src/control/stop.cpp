#include <csignal>
bool stop(pid_t pid) { return ::kill(pid, SIGTERM) == 0; }
