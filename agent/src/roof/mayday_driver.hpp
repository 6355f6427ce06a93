#pragma once
// The "mayday" / "sos" command: one support invitation run to its end (run_mayday, declared
// with the other entry points).
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "mayday/mayday_messages.hpp"
#include "util/error.hpp"

namespace zr::mayday {

struct MaydayCommand {
    Access access;
    std::string url;
    std::string join_prefix;
};

// "--access" and "--url", checked before anything starts.
Result<MaydayCommand> parse_mayday_command(const std::vector<std::string>& args);

}  // namespace zr::mayday

namespace zr {

// Support invitation ("sos", "mayday"): the whole argument list; reads "--url", "--access".
boost::asio::awaitable<Result<>> run_mayday(std::vector<std::string> args);

}  // namespace zr
