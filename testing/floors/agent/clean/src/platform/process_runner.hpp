#pragma once
#include <sys/types.h>

namespace zr::platform {
struct ProcessRunner {
    int kill(pid_t pid);
};
int kill(pid_t pid);
}  // namespace zr::platform
