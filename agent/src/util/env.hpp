#pragma once
// Readers of the process environment. A variable counts as set only when it is present and
// its value is valid UTF-8; values are taken unchanged, never trimmed.
#include <optional>
#include <string>
#include <string_view>

namespace zr {

bool valid_utf8(std::string_view text);

// The value when set (present and valid UTF-8).
std::optional<std::string> env_var(const char* name);

// The value whatever its bytes (paths, which need not be UTF-8).
std::optional<std::string> env_raw(const char* name);

// Present at all, whatever the value (ZR_NO_PORTMAP, ZR_WIN_HWENC).
bool env_present(const char* name);

// Set and exactly "1" (ZR_UI_BRIDGE, ZR_KEEP_AWAKE, ZR_REQUIRE_APPROVAL, ...).
bool env_is_one(const char* name);

// ZR_APP_VERSION, read here alone; "" when unset or not UTF-8.
std::string app_version();

// ZR_APP_BUILD, read here alone; "" when unset or not UTF-8.
std::string app_build();

// COMPUTERNAME, else HOSTNAME; "My PC" when the chosen value is empty or neither is set.
std::string machine_name();

}  // namespace zr
