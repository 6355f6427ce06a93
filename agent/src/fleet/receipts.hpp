#pragma once
// Side-effect receipts: every fleet operation that changes the machine runs at most once per
// idempotency key. A pending record reserves the key before the body runs (a hard link, so
// exactly one of several racing requests wins), the result record stores the reply, and
// repeats are answered from the records instead of acting again.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/json.hpp"

namespace zr::fleet {

namespace fs = std::filesystem;

inline constexpr size_t MAX_IDEMPOTENCY_KEY_BYTES = 160;
inline constexpr size_t MAX_IDEMPOTENCY_NAMESPACE_BYTES = 256;
inline constexpr const char* LEGACY_NAMESPACE = "legacy-server";
inline constexpr const char* UNENROLLED_DEVICE = "unenrolled-device";
// Records expire by age only: a count limit would let a late retry of "exec" run twice.
inline constexpr auto RECEIPT_MAX_AGE = std::chrono::hours(24 * 14);
// Beyond this many record files after a sweep, new side effects are refused rather than
// letting the folder grow without bound.
inline constexpr size_t MAX_RECEIPT_FILES = 100'000;

inline constexpr const char* KEY_REQUIRED_ERROR =
    "idempotencyKey is required for remote side effects";
inline constexpr const char* CONFLICT_ERROR =
    "that idempotency key was already used for a different operation or payload";
inline constexpr const char* UNCERTAIN_ERROR =
    "this request already ran; its final result is unavailable";
inline constexpr const char* TOO_MANY_RECEIPTS_ERROR =
    "too many side-effect receipts are kept on this machine; try again later";

// Compact text with keys in byte order and the number forms of the receipts' digest: integers
// in plain decimal, doubles in their shortest round-trip form (0.0, 12.34, 1e30, 1e-7).
void canonical_json(const json& value, std::string& out);
std::string canonical_json(const json& value);

// {"op", "requestSha256" of the arguments without the two idempotency members, "schema": 2}.
json receipt_binding(std::string_view op, const json& args);
// Bindings are equal as JSON values, numbers of the same kind only (2 differs from 2.0).
bool same_binding(const json& a, const json& b);

// hex SHA-256 of "v2" NUL device NUL namespace NUL key.
std::string receipt_stem(std::string_view device_id, std::string_view ns, std::string_view key);

// The sweep's filter: a regular file (links not followed) named *.pending, *.result or
// holding ".tmp-", with its last-write time.
std::optional<std::pair<fs::path, fs::file_time_type>> receipt_file_entry(
    const fs::directory_entry& e);

// Deletes the receipt files last written before now - 14 days; returns how many remain.
size_t sweep_side_effect_receipts(const fs::path& dir);

// What a result record says about a request.
struct StoredResult {
    enum Kind { unreadable, other_binding, value } kind = unreadable;
    json reply;  // for `value`
};
StoredResult stored_result_value(const fs::path& result_path, const json& binding);

json idempotency_conflict();
json completion_uncertain();

// Owner-only JSON records. `write_json_new` fails with errc::file_exists when the target is
// there; `write_json_replace` replaces it. Both flush the file and its folder.
std::error_code write_json_new(const fs::path& target, const json& value);
std::error_code write_json_replace(const fs::path& target, const json& value);

using SideEffectBody = std::function<json(const json& args)>;

// Runs `body` at most once per (device, namespace, key); every outcome is a reply.
json with_idempotency(std::string_view op, const json& args, const fs::path& receipts_dir,
                      const SideEffectBody& body);

}  // namespace zr::fleet
