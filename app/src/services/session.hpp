// The account session and the app's local files: app.json, agent.json and the stored token.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vemto {

class CredentialStore;

struct AppState {
    std::string email;
    std::string machine_name;
    std::string token;  // kept in the credential store only, never in app.json
};

inline constexpr std::size_t MAX_TOKEN_BYTES = 2560;

std::filesystem::path app_json_path();
std::filesystem::path agent_json_path();

// app.json's text as an `AppState`; nothing when it is not the expected object.
std::optional<AppState> parse_app_state(std::string_view text);
// Writes email and machine_name, never the token; errors are ignored.
void save_app_json(const AppState& state);

// The stored token when the store holds 1..2560 bytes of non-empty UTF-8.
std::optional<std::string> read_stored_token(CredentialStore& store);
std::expected<void, std::string> store_account_session(CredentialStore& store,
                                                       const std::string& token);

// Start-up: app.json, then the stored token, then a token left in app.json moved into the store
// (dropped when the store refuses); app.json is rewritten without a token in every case.
AppState load_session(CredentialStore& store);

// This PC's name when agent.json identifies it (a non-empty "device_id").
std::optional<std::string> read_agent_identity();

bool is_valid_utf8(std::string_view s);

}  // namespace vemto
