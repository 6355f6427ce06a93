// Stand-ins for entry points whose areas have not landed yet. Each block goes away when its
// area defines the function in its own file.
#include "core/entry_points.hpp"

namespace zr {

// --- support invitations
boost::asio::awaitable<Result<>> run_mayday(std::vector<std::string>) {
    co_return fail(not_built_text("mayday"));
}

// --- orphan watchdog
std::optional<HandoffReceiver> start_orphan_watchdog(std::string_view) { return std::nullopt; }

}  // namespace zr
