#include "control/printing.hpp"

#include <cstdlib>
#include <system_error>

#include "files/paths.hpp"
#include "files/print_spool.hpp"
#include "files/protected_places.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_runner.hpp"
#include "util/logging.hpp"

namespace zr {
namespace fs = std::filesystem;
namespace {

constexpr const char* LOG = "zr_agent::print";

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Component-wise: `p` is `base` or lies below it.
bool inside(const fs::path& p, const fs::path& base) {
    auto b = base.begin(), be = base.end();
    auto i = p.begin(), ie = p.end();
    for (; b != be; ++b, ++i) {
        if (b->empty() && std::next(b) == be) break;  // "dir/" ends in an empty name
        if (i == ie || *i != *b) return false;
    }
    return true;
}

// Resolved as far as it exists; the lexical form when even that fails.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    auto r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

}  // namespace

json to_json(const PrinterInfo& p) {
    return json{{"default", p.is_default}, {"description", p.description}, {"name", p.name}};
}

json printers_json(const std::vector<PrinterInfo>& list) {
    json a = json::array();
    for (auto& p : list) a.push_back(to_json(p));
    return a;
}

std::vector<PrinterInfo> parse_printer_list(std::string_view listing,
                                            std::string_view default_name) {
    std::vector<PrinterInfo> out;
    while (!listing.empty()) {
        auto nl = listing.find('\n');
        auto line = trim(listing.substr(0, nl));
        listing = nl == std::string_view::npos ? std::string_view{} : listing.substr(nl + 1);
        if (line.empty()) continue;
        std::string name(line);
        out.push_back({name, name, !default_name.empty() && name == default_name});
    }
    return out;
}

std::string parse_default_printer(std::string_view output) {
    output = trim(output);
    // "system default destination: NAME", or "no system default destination".
    constexpr std::string_view MARK = "destination: ";
    auto at = output.find(MARK);
    if (at == std::string_view::npos) return {};
    auto rest = output.substr(at + MARK.size());
    return std::string(trim(rest.substr(0, rest.find('\n'))));
}

std::vector<PrinterInfo> list_printers() {
    auto runner = platform::process_runner();
    auto listing = runner->run({"lpstat", "-e"});
    if (!listing) {
        ZR_WARN(LOG, "Get-Printer failed: {}", listing.error().text());
        return {};
    }
    std::string default_name;
    if (auto d = runner->run({"lpstat", "-d"}); d && d->success())
        default_name = parse_default_printer(d->out);
    return parse_printer_list(listing->out, default_name);
}

Result<fs::path> resolve_print_path(std::string_view path_text) {
    auto not_a_file = [&] { return fail(std::string(path_text) + " is not a file"); };
    auto spool = print_spool_dir();
    auto home = files::home_dir();
    fs::path given(path_text);
    std::optional<fs::path> candidate;
    if (given.is_absolute() && inside(given.lexically_normal(), spool.lexically_normal()))
        candidate = given;
    else
        candidate = files::safe_join(home, path_text);
    if (!candidate) return not_a_file();

    std::error_code ec;
    auto real = fs::canonical(*candidate, ec);
    if (ec || !fs::is_regular_file(real, ec)) return not_a_file();
    if (!inside(real, resolved(home)) && !inside(real, resolved(spool)))
        return fail(std::string(path_text) + " is outside the home and print spool folders");
    if (files::is_protected(real))
        return fail(std::string(path_text) + " is a protected file of the agent");
    return real;
}

std::optional<std::string> printer_destination(std::string_view requested) {
    if (requested.empty()) return std::nullopt;
    for (auto& p : list_printers())
        if (p.name == requested) return p.name;
    return std::nullopt;
}

Result<std::string> print_file(const fs::path& file,
                               const std::optional<std::string>& destination) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return fail(file.string() + " is not a file");
    std::vector<std::string> argv{"lp"};
    if (destination) argv.insert(argv.end(), {"-d", *destination});
    argv.insert(argv.end(), {"--", file.string()});
    auto r = platform::process_runner()->run(argv);
    if (!r) return fail(r.error());
    if (!r->success()) return fail(std::string(trim(r->err)));
    return std::string("sent to the printer");
}

std::string print_result_text(const Result<std::string>& r) {
    if (!r)
        return to_compact(json{{"error", r.error().text()}, {"ok", false}, {"t", "print-result"}});
    PrintOutcome o;
    return to_compact(json{
        {"info", o.info}, {"ok", o.state != "failed"}, {"state", o.state}, {"t", "print-result"}});
}

Result<std::string> print_job(std::string_view path_text, std::string_view printer,
                              std::string_view session_id, bool cleanup,
                              const std::function<void(std::string)>& reply) {
    auto spool = print_spool_dir();
    auto file = resolve_print_path(path_text);
    std::optional<std::string> dest;
    Result<std::string> r = file ? (dest = printer_destination(printer), print_file(*file, dest))
                                 : Result<std::string>(std::unexpected(file.error()));
    if (cleanup && file && inside(*file, resolved(spool)))
        ZR_INFO(LOG, "print spool {} left for the next sweep", file->string());
    if (!r) {
        ZR_WARN(LOG, "session {}: print failed: {}", session_id, r.error().text());
    } else {
        ZR_INFO(LOG, "session {}: printed {} -> {} ({})", session_id, file->string(),
                dest ? *dest : "default", *r);
    }
    if (reply) reply(print_result_text(r));
    return r;
}

}  // namespace zr
