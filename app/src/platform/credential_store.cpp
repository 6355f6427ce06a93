#include "platform/credential_store.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vemto {
namespace {

const SecretSchema* account_schema() {
    static const SecretSchema schema = {
        "com.vemto.Account",
        SECRET_SCHEMA_NONE,
        {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}
constexpr const char* TARGET = "Vemto/account";

std::string take_error(GError* e) {
    std::string msg = e && e->message ? e->message : "unknown error";
    if (e) g_error_free(e);
    return msg;
}

class KeyringStore : public CredentialStore {
  public:
    std::optional<std::string> read() override {
        GError* err = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(account_schema(), nullptr, &err,
                                                                "target", TARGET, nullptr);
        if (err) g_error_free(err);
        if (!value) return std::nullopt;
        gsize len = 0;
        const gchar* bytes = secret_value_get(value, &len);
        std::string out(bytes, len);
        secret_value_unref(value);
        return out;
    }
    std::expected<void, std::string> write(const std::string& secret) override {
        GError* err = nullptr;
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                              "application/octet-stream");
        gboolean ok =
            secret_password_store_binary_sync(account_schema(), SECRET_COLLECTION_DEFAULT, TARGET,
                                              value, nullptr, &err, "target", TARGET, nullptr);
        secret_value_unref(value);
        if (!ok) return std::unexpected(take_error(err));
        return {};
    }
    std::expected<void, std::string> remove() override {
        GError* err = nullptr;
        gboolean removed =
            secret_password_clear_sync(account_schema(), nullptr, &err, "target", TARGET, nullptr);
        if (err) return std::unexpected(take_error(err));
        if (!removed) return std::unexpected("no account credential is stored");
        return {};
    }
};

class FileStore : public CredentialStore {
  public:
    explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}
    std::optional<std::string> read() override {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::expected<void, std::string> write(const std::string& secret) override {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(std::string("cannot open the store file"));
        bool ok = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
        ::close(fd);
        if (!ok) return std::unexpected(std::string("cannot write the store file"));
        return {};
    }
    std::expected<void, std::string> remove() override {
        if (::unlink(path_.c_str()) != 0)
            return std::unexpected(std::string("no account credential is stored"));
        return {};
    }

  private:
    std::filesystem::path path_;
};

// A store that refuses everything: what a test gets when it names "refuse" as its file.
class RefusingStore : public CredentialStore {
  public:
    std::optional<std::string> read() override { return std::nullopt; }
    std::expected<void, std::string> write(const std::string&) override {
        return std::unexpected(std::string("the keyring is not available"));
    }
    std::expected<void, std::string> remove() override {
        return std::unexpected(std::string("the keyring is not available"));
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_keyring_store() {
    return std::make_unique<KeyringStore>();
}

std::unique_ptr<CredentialStore> make_file_store(std::filesystem::path path) {
    return std::make_unique<FileStore>(std::move(path));
}

std::unique_ptr<CredentialStore> make_account_store() {
#ifdef VEMTO_TEST_HOOKS
    if (const char* f = std::getenv("VEMTO_TEST_CREDENTIAL_FILE"); f && *f) {
        if (std::string(f) == "refuse") return std::make_unique<RefusingStore>();
        return make_file_store(f);
    }
#endif
    return make_keyring_store();
}

}  // namespace vemto
