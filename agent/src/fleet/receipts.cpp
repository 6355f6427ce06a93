#include "fleet/receipts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <span>
#include <sstream>

#include "core/config.hpp"
#include "files/digest.hpp"
#include "fleet/file_text.hpp"
#include "util/atomic_file.hpp"
#include "util/clock.hpp"
#include "util/logging.hpp"
#include "util/os_error.hpp"
#include "util/uuid.hpp"

namespace zr::fleet {
namespace {

constexpr const char* LOG = "zr_agent::fleet";
constexpr int BINDING_SCHEMA = 2;

void write_string(std::string_view s, std::string& out) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Shortest round-trip digits, written positionally for exponents -5..15 and as d.ddde±x
// (no plus sign) elsewhere.
void write_double(double d, std::string& out) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    auto e_at = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e_at))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    auto exp_text = s.substr(e_at + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    const int n = static_cast<int>(digits.size());
    if (exp >= -5 && exp <= 15) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        } else if (n <= exp + 1) {
            out += digits;
            out.append(static_cast<size_t>(exp + 1 - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(exp + 1));
            out += '.';
            out += digits.substr(static_cast<size_t>(exp + 1));
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp);
}

std::optional<json> read_json_file(const fs::path& p) {
    auto text = read_whole(p);
    if (!text) return std::nullopt;
    auto v = parse_json(*text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// The receipts folder, and any missing parent, created owner-only.
std::error_code ensure_private_dir(const fs::path& dir) {
    if (dir.empty()) return {};
    fs::path at;
    for (auto& part : dir) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
            return {errno, std::generic_category()};
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if ((st.st_mode & 0777) != 0700 && st.st_uid == ::geteuid()) (void)::chmod(dir.c_str(), 0700);
    return {};
}

struct TempFile {
    fs::path path;
    int fd = -1;
};

// ".{name}.tmp-{pid}-{uuid}" beside the target, created new, 0600, with the whole text
// written and flushed. On failure nothing is left behind.
std::error_code write_temp(const fs::path& target, const json& value, TempFile& tmp) {
    auto dir = target.parent_path();
    if (auto ec = ensure_private_dir(dir)) return ec;
    std::string text = canonical_json(value);
    tmp.path = (dir.empty() ? fs::path(".") : dir) /
               ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                new_uuid_string());
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (tmp.fd < 0) return {errno, std::generic_category()};
    const char* p = text.data();
    size_t left = text.size();
    int err = 0;
    while (left > 0) {
        ssize_t n = ::write(tmp.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (err == 0 && ::fsync(tmp.fd) != 0) err = errno;
    if (err != 0) {
        ::close(tmp.fd);
        ::unlink(tmp.path.c_str());
        tmp.fd = -1;
        return {err, std::generic_category()};
    }
    return {};
}

std::string log_key(std::string_view key) {
    return to_compact(json(std::string(key)));
}

json log_outcome(std::string_view op, std::string_view key, std::string_view outcome, json reply) {
    ZR_INFO(LOG, "side effect {} key {}: {}", op, log_key(key), outcome);
    return reply;
}

bool is_error_reply(const json& r) {
    return r.is_object() && r.contains("error");
}

}  // namespace

void canonical_json(const json& v, std::string& out) {
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            out += "null";
            break;
        case json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case json::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            break;
        case json::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            break;
        case json::value_t::number_float:
            write_double(v.get<double>(), out);
            break;
        case json::value_t::string:
            write_string(v.get_ref<const std::string&>(), out);
            break;
        case json::value_t::binary:
            out += "null";
            break;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (auto& e : v) {
                if (!first) out += ',';
                first = false;
                canonical_json(e, out);
            }
            out += ']';
            break;
        }
        case json::value_t::object: {
            // The object's map is ordered by std::less<std::string>: byte order.
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                write_string(it.key(), out);
                out += ':';
                canonical_json(it.value(), out);
            }
            out += '}';
            break;
        }
    }
}

std::string canonical_json(const json& v) {
    std::string out;
    canonical_json(v, out);
    return out;
}

json receipt_binding(std::string_view op, const json& args) {
    json copy = args;
    if (copy.is_object()) {
        copy.erase("idempotencyKey");
        copy.erase("_idempotencyNamespace");
    }
    std::string text = canonical_json(copy);
    auto digest =
        files::sha256_bytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return json{{"op", std::string(op)},
                {"requestSha256", files::hex_lower(digest)},
                {"schema", BINDING_SCHEMA}};
}

bool same_binding(const json& a, const json& b) {
    return canonical_json(a) == canonical_json(b);
}

std::string receipt_stem(std::string_view device_id, std::string_view ns, std::string_view key) {
    std::string bytes = "v2";
    bytes += '\0';
    bytes += device_id;
    bytes += '\0';
    bytes += ns;
    bytes += '\0';
    bytes += key;
    return files::hex_lower(files::sha256_bytes(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

std::optional<std::pair<fs::path, fs::file_time_type>> receipt_file_entry(
    const fs::directory_entry& e) {
    std::string name = e.path().filename().string();
    bool record = name.ends_with(".pending") || name.ends_with(".result") ||
                  name.find(".tmp-") != std::string::npos;
    if (!record) return std::nullopt;
    std::error_code ec;
    if (e.symlink_status(ec).type() != fs::file_type::regular || ec) return std::nullopt;
    auto when = fs::last_write_time(e.path(), ec);
    if (ec) return std::nullopt;
    return std::make_pair(e.path(), when);
}

size_t sweep_side_effect_receipts(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    const auto cutoff = fs::file_time_type::clock::now() - RECEIPT_MAX_AGE;
    size_t remaining = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto entry = receipt_file_entry(*it);
        if (!entry) continue;
        std::error_code rm;
        if (entry->second < cutoff && fs::remove(entry->first, rm)) continue;
        ++remaining;
    }
    return remaining;
}

StoredResult stored_result_value(const fs::path& result_path, const json& binding) {
    auto record = read_json_file(result_path);
    if (!record || !record->is_object() || !record->contains("binding") ||
        !record->contains("value"))
        return {};
    if (!same_binding((*record)["binding"], binding)) return {StoredResult::other_binding, {}};
    return {StoredResult::value, std::move((*record)["value"])};
}

json idempotency_conflict() {
    return json{{"error", CONFLICT_ERROR}, {"idempotencyConflict", true}};
}

json completion_uncertain() {
    return json{{"completionUncertain", true}, {"error", UNCERTAIN_ERROR}};
}

std::error_code write_json_new(const fs::path& target, const json& value) {
    TempFile tmp;
    if (auto ec = write_temp(target, value, tmp)) return ec;
    ::close(tmp.fd);
    int rc = ::link(tmp.path.c_str(), target.c_str());
    int err = errno;
    ::unlink(tmp.path.c_str());
    if (rc != 0) return {err, std::generic_category()};
    (void)sync_dir(target.parent_path());
    return {};
}

std::error_code write_json_replace(const fs::path& target, const json& value) {
    TempFile tmp;
    if (auto ec = write_temp(target, value, tmp)) return ec;
    int rc = ::rename(tmp.path.c_str(), target.c_str());
    int err = errno;
    if (rc != 0)
        ::unlink(tmp.path.c_str());
    else
        (void)sync_dir(target.parent_path());
    ::close(tmp.fd);
    if (rc != 0) return {err, std::generic_category()};
    return {};
}

json with_idempotency(std::string_view op, const json& args, const fs::path& dir,
                      const SideEffectBody& body) {
    const json* key_value =
        args.is_object() && args.contains("idempotencyKey") ? &args["idempotencyKey"] : nullptr;
    if (!key_value || !key_value->is_string() || key_value->get_ref<const std::string&>().empty() ||
        key_value->get_ref<const std::string&>().size() > MAX_IDEMPOTENCY_KEY_BYTES) {
        ZR_INFO(LOG, "side effect {} refused: no usable idempotency key", op);
        return json{{"error", KEY_REQUIRED_ERROR}};
    }
    const std::string& key = key_value->get_ref<const std::string&>();
    std::string ns = LEGACY_NAMESPACE;
    if (auto it = args.find("_idempotencyNamespace"); it != args.end() && it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        if (!s.empty() && s.size() <= MAX_IDEMPOTENCY_NAMESPACE_BYTES) ns = s;
    }
    std::string device = UNENROLLED_DEVICE;
    if (auto cfg = load_agent_config()) device = cfg->device_id;

    const std::string stem = receipt_stem(device, ns, key);
    const fs::path pending = dir / (stem + ".pending");
    const fs::path result = dir / (stem + ".result");
    const json binding = receipt_binding(op, args);
    const size_t kept = sweep_side_effect_receipts(dir);

    std::error_code ec;
    if (fs::exists(result, ec)) {
        auto stored = stored_result_value(result, binding);
        if (stored.kind == StoredResult::value)
            return log_outcome(op, key, "replayed", std::move(stored.reply));
        if (stored.kind == StoredResult::other_binding)
            return log_outcome(op, key, "conflict", idempotency_conflict());
        // A record we cannot read may still stand for a run: never run again.
        return log_outcome(op, key, "result unreadable, not run again", completion_uncertain());
    }
    if (kept > MAX_RECEIPT_FILES)
        return log_outcome(op, key, "refused, too many receipts",
                           json{{"error", TOO_MANY_RECEIPTS_ERROR}});

    json reservation{{"at", unix_time_ms()}, {"binding", binding}};
    if (auto err = write_json_new(pending, reservation)) {
        if (err != std::errc::file_exists)
            return log_outcome(op, key, "reservation failed",
                               json{{"error", "could not reserve the idempotent operation: " +
                                                  os_error_text(err)}});
        auto stored = stored_result_value(result, binding);
        if (stored.kind == StoredResult::value)
            return log_outcome(op, key, "replayed", std::move(stored.reply));
        if (stored.kind == StoredResult::other_binding)
            return log_outcome(op, key, "conflict", idempotency_conflict());
        auto held = read_json_file(pending).value_or(json());
        if (held.is_object() && held.contains("binding") && same_binding(held["binding"], binding))
            return log_outcome(op, key, "already running or interrupted, not run again",
                               completion_uncertain());
        return log_outcome(op, key, "conflict", idempotency_conflict());
    }

    ZR_INFO(LOG, "side effect {} key {}: running", op, log_key(key));
    json reply = body(args);
    if (auto err = write_json_replace(result, json{{"binding", binding}, {"value", reply}}))
        ZR_WARN(LOG, "side effect {} key {}: result not stored: {}", op, log_key(key),
                os_error_text(err));
    const char* outcome = is_error_reply(reply) ? "done with an error reply" : "done";
    return log_outcome(op, key, outcome, std::move(reply));
}

}  // namespace zr::fleet
