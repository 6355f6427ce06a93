#include <cstdlib>
int lock() { return std::system("loginctl lock-session"); }
