// The page gate: the document address a message came from (the first line) and its body (the
// rest). Nothing may crash, and nothing from a document other than the app's own page passes.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/local_ui.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto nl = text.find('\n');
    std::string_view url = text.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto route = vemto::route_ipc_message(url, body);
    bool local = vemto::is_local_ui_url(url);
    if (route != vemto::GateRoute::Rejected && !local) std::abort();
    // Only the app's own scheme, in any letter case.
    if (local) {
        std::string scheme(url.substr(0, 8));
        for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "vemto://") std::abort();
    }
    (void)vemto::is_ui_ready_message(body);
    return 0;
}
