#include <cstdio>
FILE* queue() { return popen("lpstat -o", "r"); }
