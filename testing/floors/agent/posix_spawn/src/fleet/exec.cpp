#include <spawn.h>
int run(pid_t* pid, char* const* argv, char* const* env) {
    return posix_spawnp(pid, argv[0], nullptr, nullptr, argv, env);
}
