#include <csignal>

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }
