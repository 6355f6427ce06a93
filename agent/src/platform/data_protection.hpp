#pragma once
// Per-user protection of small secrets (the device key in agent.json). Protected bytes can be
// read back only by the same user on the same machine.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zr::platform {

// The file that holds the per-user key behind the protection.
std::filesystem::path protection_key_path();

Result<std::string> protect_for_user(std::string_view plain);

// Fails for bytes that were not protected for this user (or were altered).
Result<std::string> unprotect_for_user(std::string_view protected_bytes);

}  // namespace zr::platform
