#include <unistd.h>

extern char** environ;

void run(int exe, char* const* argv) {
    if (::fork() == 0) ::fexecve(exe, argv, environ);
}
