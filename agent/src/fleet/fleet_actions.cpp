// The small side effects: clipboard text, ending a process, renaming, and the service's power
// and update requests.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>

#include "control/clipboard_hub.hpp"
#include "control/power.hpp"
#include "files/paths.hpp"
#include "files/protected_places.hpp"
#include "fleet/fleet_args.hpp"
#include "fleet/fleet_dispatcher.hpp"
#include "fleet/receipts.hpp"
#include "fleet/side_effects.hpp"
#include "platform/process_runner.hpp"
#include "session/receipt.hpp"
#include "util/logging.hpp"
#include "util/stdout_lines.hpp"

namespace zr::fleet {
namespace {

constexpr const char* LOG = "zr_agent::fleet";
constexpr std::array<std::string_view, 4> POWER_WORDS = {"lock", "logout", "restart", "shutdown"};
// The kernel's own limit when its setting cannot be read.
constexpr uint64_t DEFAULT_PID_MAX = 4'194'304;

size_t code_points(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

uint64_t pid_max() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    uint64_t v = 0;
    if (in >> v && v > 0) return v;
    return DEFAULT_PID_MAX;
}

json clip_body(const json& args) {
    auto text = arg_text(args, "text");
    if (!text) return error_reply("no text");
    if (text->size() > CLIP_MAX_BYTES) return error_reply("that's too much text for a clipboard");
    if (auto r = write_clipboard_text(*text); !r) {
        ZR_WARN(LOG, "clipboard write failed: {}", r.error().text());
        return error_reply(
            "Unknown error while interacting with the clipboard: Could not place the specified "
            "text to the clipboard");
    }
    return json{{"chars", code_points(*text)}, {"ok", true}};
}

json kill_body(const json& args) {
    auto pid = arg_count(args, "pid");
    if (!pid) return error_reply("no pid");
    // Never init, never the agent itself, never a group or "every process" (0, negative).
    if (*pid < 2 || *pid > pid_max() || *pid == static_cast<uint64_t>(::getpid()))
        return error_reply("pid not allowed");
    return json{
        {"ok", platform::process_runner()->kill_process(static_cast<int>(*pid)).has_value()}};
}

json rename_body(const json& args) {
    std::string path = arg_text_or_empty(args, "path");
    std::string name = arg_text_or_empty(args, "name");
    if (path.empty()) return error_reply("no path");
    if (has_nul(path) || has_nul(name)) return error_reply(NUL_IN_NAME_ERROR);
    auto item = files::within_home(path);
    if (!item) return error_reply("that item is outside your home folder");
    struct stat st {};
    if (::stat(item->c_str(), &st) != 0) return error_reply("not a file");
    std::error_code ec;
    auto home = fs::canonical(files::home_dir(), ec);
    if (!ec && fs::equivalent(*item, home, ec))
        return error_reply("the home folder itself can't be renamed");
    // Moving the data or receipts folder would lose what keeps side effects from repeating.
    if (files::touches_protected(*item)) return error_reply(files::PROTECTED_PLACE_ERROR);
    auto renamed = files::sibling_name_path(*item, name);
    if (!renamed) return error_reply(renamed.error().text());
    return json{{"name", files::path_file_name(*renamed).transform(files::lossy_text).value_or("")},
                {"ok", true},
                {"path", files::lossy_text(renamed->native())}};
}

}  // namespace

json fleet_clip(const json& args, const fs::path& receipts) {
    return with_idempotency("clip", args, receipts, clip_body);
}

json fleet_kill(const json& args, const fs::path& receipts) {
    return with_idempotency("kill", args, receipts, kill_body);
}

json fleet_rename(const json& args, const fs::path& receipts) {
    return with_idempotency("rename", args, receipts, rename_body);
}

json fleet_power_request(const json& args, const std::vector<std::string>& live_sessions,
                         const std::string& action) {
    // An unknown word is refused before anything is reserved or written.
    if (std::find(POWER_WORDS.begin(), POWER_WORDS.end(), action) == POWER_WORDS.end())
        return error_reply("unknown power action");
    return with_idempotency("power", args, fleet_receipts_dir(), [&](const json&) {
        for (auto& id : live_sessions)
            add_receipt_line(id, "Used " + action + " on this computer.");
        power_action(action);
        return json{{"ok", true}};
    });
}

json fleet_update_request(const json& args) {
    return with_idempotency("update", args, fleet_receipts_dir(), [](const json&) {
        ZR_INFO(LOG, "remote update requested — asking the app to install it");
        write_stdout_line("ZR_UPDATE_NOW");
        return json{{"ok", true}};
    });
}

}  // namespace zr::fleet
