#include "roof/agent_main.hpp"

int main(int argc, char** argv) {
    return zr::process_main(argc, argv);
}
