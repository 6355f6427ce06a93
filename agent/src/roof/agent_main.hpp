#pragma once
// Process entry and the main task.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zr {

// The main task: the command line, logging, then the chosen command.
boost::asio::awaitable<Result<>> agent_main(std::vector<std::string> args);

// Body of main(): DPI set-up, runtime, agent_main, the "Error: " report; returns the status.
int process_main(int argc, char** argv);

}  // namespace zr
