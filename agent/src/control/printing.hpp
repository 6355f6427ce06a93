#pragma once
// Printers and printing through the CUPS client programs (lpstat, lp), run by the process
// runner. The spool folder that print requests read from is files/print_spool's.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace zr {

struct PrinterInfo {
    std::string name;
    std::string description;  // the name again: the listing has no other text
    bool is_default = false;
    bool operator==(const PrinterInfo&) const = default;
};

json to_json(const PrinterInfo& p);
json printers_json(const std::vector<PrinterInfo>& list);

struct PrintOutcome {
    std::string state = "unknown";
    std::string info = "Sent to the printer.";
};

// "lpstat -e" output (one destination a line) and the default's name: the printer list.
std::vector<PrinterInfo> parse_printer_list(std::string_view listing,
                                            std::string_view default_name);
// The default destination's name out of "lpstat -d" output; empty when there is none.
std::string parse_default_printer(std::string_view output);

// Runs lpstat twice; an empty list when it cannot run. Blocks.
std::vector<PrinterInfo> list_printers();

// The file a print request names: an absolute path inside the spool folder, or a plain
// relative path below the home folder. After links are resolved it must be a regular file in
// the home or spool folder and outside every protected place of the agent.
Result<std::filesystem::path> resolve_print_path(std::string_view path_text);

// The "-d" destination for a requested printer: the name when the printer list has it.
std::optional<std::string> printer_destination(std::string_view requested);

// Hands the file to lp ("lp [-d NAME] -- PATH"); "sent to the printer" or the error. Blocks.
Result<std::string> print_file(const std::filesystem::path& file,
                               const std::optional<std::string>& destination);

// One print request of a session: resolves, prints, logs and answers "print-result" through
// `reply`. Returns what came of it. Blocks; run it on the blocking pool.
Result<std::string> print_job(std::string_view path_text, std::string_view printer,
                              std::string_view session_id, bool cleanup,
                              const std::function<void(std::string)>& reply);

// The "print-result" reply text.
std::string print_result_text(const Result<std::string>& r);

}  // namespace zr
