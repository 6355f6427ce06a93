// The app's reading of the Quick Support agent's lines: each line applied to a run's state, in
// any order, in a view run and in a control run. Nothing may crash, and an invitation on show
// always has the checked join link and its QR picture.
#include "services/mayday_lines.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::uint64_t NOW = 1'800'000'000'000;

// The lines one after another, as the reader hands them over, in a run of `access`.
void play(std::string_view text, const char* access) {
    vemto::MaydayState s;
    s.running = true;
    s.phase = vemto::MaydayPhase::starting;
    s.access = access;
    s.generation = 1;
    while (!text.empty()) {
        auto nl = text.find('\n');
        if (vemto::mayday_bridge_line(s, text.substr(0, nl), NOW)) break;
        if (!s.join_url.empty() &&
            (!vemto::is_valid_join_url(s.join_url) || !s.qr_svg.starts_with("<svg ")))
            std::abort();
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    (void)vemto::write_mayday_status(vemto::clone_mayday_state(s)).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    play(text, "view");
    play(text, "control");
    (void)vemto::visible_text(text);
    return 0;
}
