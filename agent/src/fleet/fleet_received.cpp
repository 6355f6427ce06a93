#include "fleet/fleet_received.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <variant>
#include <vector>

#include "control/printing.hpp"
#include "files/paths.hpp"
#include "files/print_spool.hpp"
#include "fleet/fleet_args.hpp"
#include "fleet/fleet_dispatcher.hpp"
#include "fleet/receipts.hpp"
#include "util/os_error.hpp"

namespace zr::fleet {
namespace {

namespace fs = std::filesystem;

int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_drive_prefix(std::string_view s) {
    return s.size() >= 2 && s[1] == ':' &&
           ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// The decoded content, or the error reply.
std::variant<std::string, json> content_of(const json& args) {
    auto b64 = arg_text(args, "b64");
    if (!b64) return error_reply("no data");
    auto bytes = lenient_base64_decode(*b64);
    if (!bytes) return error_reply("bad data");
    if (bytes->size() > DIRECT_TRANSFER_MAX_BYTES)
        return error_reply("over the " + files::human_size(DIRECT_TRANSFER_MAX_BYTES) +
                           " direct-transfer limit; use resumable transfer instead");
    return std::move(*bytes);
}

// Writes all of `bytes` and closes; errno of the first failure, 0 on success.
int write_and_close(int fd, const std::string& bytes) {
    size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

json write_body(const json& args) {
    std::string name = received_file_name(arg_member(args, "name") ? args["name"] : json(), "file");
    auto content = content_of(args);
    if (auto* e = std::get_if<json>(&content)) return *e;
    const auto& bytes = std::get<std::string>(content);

    fs::path folder = fleet_home_dir() / "Downloads";
    std::error_code ec;
    fs::create_directories(folder, ec);  // a failure shows at the creation below
    // Claim the first free name by creating it: a racing write moves on to the next number.
    for (unsigned n = 0;; ++n) {
        fs::path candidate = files::numbered_path(folder / name, n);
        int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return error_reply(os_error_text(errno));
        }
        if (int err = write_and_close(fd, bytes)) return error_reply(os_error_text(err));
        return json{{"bytes", bytes.size()}, {"path", files::lossy_text(candidate.native())}};
    }
}

json print_body(const json& args) {
    std::string name =
        received_file_name(arg_member(args, "name") ? args["name"] : json(), "document");
    auto content = content_of(args);
    if (auto* e = std::get_if<json>(&content)) return *e;
    const auto& bytes = std::get<std::string>(content);
    std::string printer = arg_text_or_empty(args, "printer");
    // Only a printer the system lists is named to lp; empty means the default one.
    std::optional<std::string> destination;
    if (!printer.empty()) {
        destination = printer_destination(printer);
        if (!destination)
            return error_reply("there is no printer named " + to_compact(json(printer)));
    }

    auto spool = ensure_print_spool_dir();
    if (!spool) return error_reply(spool.error().text());
    sweep_print_spool();
    fs::path file = files::unique_path(*spool / name);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return error_reply(os_error_text(errno));
    if (int err = write_and_close(fd, bytes)) return error_reply(os_error_text(err));

    auto printed = print_file(file, destination);
    if (!printed) return error_reply(printed.error().text());
    PrintOutcome outcome;
    return json{{"detail", outcome.info},
                {"name", name},
                {"ok", outcome.state != "failed"},
                {"state", outcome.state}};
}

}  // namespace

std::optional<std::string> lenient_base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        if (c == '\r' || c == '\n' || c == '=') continue;
        int v = sextet(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string received_file_name(const json& name, std::string_view fallback) {
    if (!name.is_string()) return std::string(fallback);
    std::string_view s = name.get_ref<const std::string&>();
    // A NUL would cut the name short at the system call.
    if (s.find('\0') != std::string_view::npos) return std::string(fallback);
    if (is_drive_prefix(s)) s.remove_prefix(2);
    std::vector<std::string_view> parts;
    while (!s.empty()) {
        auto sep = s.find_first_of("/\\");
        auto part = s.substr(0, sep);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (sep == std::string_view::npos) break;
        s.remove_prefix(sep + 1);
    }
    if (parts.empty() || parts.back() == "..") return std::string(fallback);
    return std::string(parts.back());
}

json fleet_write(const json& args, const fs::path& receipts) {
    return with_idempotency("write", args, receipts, write_body);
}

json fleet_print(const json& args, const fs::path& receipts) {
    return with_idempotency("print", args, receipts, print_body);
}

}  // namespace zr::fleet
