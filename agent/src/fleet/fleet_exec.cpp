// "exec": one command line through /bin/sh -c, in a process group of its own, with a time
// limit for the whole group and the first 256 KiB of each output stream.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "files/paths.hpp"
#include "fleet/fleet_args.hpp"
#include "fleet/receipts.hpp"
#include "fleet/side_effects.hpp"
#include "platform/process_runner.hpp"
#include "util/logging.hpp"

namespace zr::fleet {
namespace {

constexpr const char* LOG = "zr_agent::fleet";

uint64_t time_limit_secs(const json& args) {
    auto t = arg_count(args, "timeoutSecs");
    if (!t) return EXEC_DEFAULT_TIMEOUT_SECS;
    return std::clamp<uint64_t>(*t, 1, EXEC_MAX_TIMEOUT_SECS);
}

// Thrown when one of a command's threads cannot start: the operation ends abnormally, as the
// request runner reports it, and the reservation stays without a result (the command was
// started, so a repeat must not run it again).
struct ThreadStartFailure : std::runtime_error {
    ThreadStartFailure() : std::runtime_error("failed to spawn thread") {}
};

json exec_body(const json& args) {
    std::string command = files::trim_white_space(arg_text_or_empty(args, "cmd"));
    if (command.empty()) return error_reply("no command");
    if (has_nul(command)) return error_reply("commands cannot contain NUL characters");

    auto run = platform::process_runner()->run_shell(
        command, {.time_limit = std::chrono::seconds(time_limit_secs(args)),
                  .max_output_bytes = EXEC_MAX_OUTPUT_BYTES,
                  .output_grace = EXEC_OUTPUT_GRACE});
    if (!run && run.error().is(ErrorKind::no_thread)) throw ThreadStartFailure();
    if (!run) return error_reply("could not start: " + run.error().text());
    if (!run->not_ended.empty())
        ZR_WARN(LOG, "exec: {} process(es) the command started could not be ended (pid {})",
                run->not_ended.size(), run->not_ended.front());

    if (!run->wait_error.empty()) return error_reply(run->wait_error);
    // A shell ended by a signal reports 128 plus the signal, as shells do.
    int code = run->exit_code ? *run->exit_code : 128 + run->signal;
    return json{{"code", code},
                {"stderr", exec_output_text(run->err, run->err_truncated)},
                {"stdout", exec_output_text(run->out, run->out_truncated)}};
}

}  // namespace

std::string exec_output_text(const std::string& bytes, bool truncated) {
    std::string text = files::lossy_text(bytes);
    if (truncated) text += "\n\u2026(truncated)";
    return text;
}

json fleet_exec(const json& args, const fs::path& receipts) {
    return with_idempotency("exec", args, receipts, exec_body);
}

}  // namespace zr::fleet
