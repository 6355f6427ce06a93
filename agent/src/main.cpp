#include <cstdio>

#include "util/error.hpp"

int main(int, char**) {
    std::fputs(zr::Error("not built yet").report().c_str(), stderr);
    return 1;
}
