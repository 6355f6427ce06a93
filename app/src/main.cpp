// Process entry of vemto-app.
#include <csignal>

#include "shell/app_main.hpp"

int main(int argc, char** argv) {
    // A child that closed its end of a pipe must not end the app.
    std::signal(SIGPIPE, SIG_IGN);
    return vemto::app_main(argc, argv);
}
