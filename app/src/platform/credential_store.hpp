// Where the account's bearer token is kept: the keyring through the Secret Service. Tests use a
// 0600 file instead; no product build keeps the token in a file.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vemto {

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The stored secret's bytes, or nothing when there is none or it cannot be read.
    virtual std::optional<std::string> read() = 0;
    virtual std::expected<void, std::string> write(const std::string& secret) = 0;
    virtual std::expected<void, std::string> remove() = 0;
};

// The "Vemto/account" item of the user's keyring (libsecret).
std::unique_ptr<CredentialStore> make_keyring_store();
// A 0600 file; for tests only.
std::unique_ptr<CredentialStore> make_file_store(std::filesystem::path path);
// The store this process uses: the keyring; test builds take VEMTO_TEST_CREDENTIAL_FILE.
std::unique_ptr<CredentialStore> make_account_store();

}  // namespace vemto
