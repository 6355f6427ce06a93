#include <unistd.h>
bool detach() { return ::fork() >= 0; }
