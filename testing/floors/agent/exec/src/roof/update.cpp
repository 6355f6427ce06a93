#include <unistd.h>
int replace(char* const* argv) { return execvp(argv[0], argv); }
