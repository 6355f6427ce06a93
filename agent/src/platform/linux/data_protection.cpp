// AES-256-GCM under a random per-user key kept in a 0600 file of the user's config folder.
#include "platform/data_protection.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/known_folders.hpp"
#include "util/atomic_file.hpp"

namespace zr::platform {
namespace {

constexpr std::string_view MAGIC = "ZRP1";
constexpr size_t KEY_BYTES = 32;
constexpr size_t NONCE_BYTES = 12;
constexpr size_t TAG_BYTES = 16;

}  // namespace

std::filesystem::path protection_key_path() {
    return user_config_folder() / "zr-agent" / "protection.key";
}

namespace {

Result<std::string> read_key(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::string("cannot read the protection key: ") + std::strerror(errno));
    char buf[KEY_BYTES + 1];
    in.read(buf, sizeof buf);
    if (static_cast<size_t>(in.gcount()) != KEY_BYTES)
        return fail("the protection key file is damaged");
    return std::string(buf, KEY_BYTES);
}

Result<std::string> load_or_create_key() {
    auto path = protection_key_path();
    if (auto k = read_key(path)) return k;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
    ::chmod(path.parent_path().c_str(), 0700);
    std::string key(KEY_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), KEY_BYTES) != 1)
        return fail("no random bytes for the protection key");
    // Another process may have created it meanwhile: theirs wins.
    if (auto w = write_file_exclusive(path, key, 0600); !w) return read_key(path);
    return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() {
    return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

const unsigned char* u8(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<std::string> protect_for_user(std::string_view plain) {
    auto key = load_or_create_key();
    if (!key) return fail(key.error());
    std::string out(MAGIC);
    std::string nonce(NONCE_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), NONCE_BYTES) != 1)
        return fail("no random bytes for protection");
    out += nonce;
    auto ctx = new_ctx();
    std::string cipher(plain.size() + 16, '\0');
    int len = 0, fin = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(*key), u8(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                          u8(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + len,
                            &fin) != 1)
        return fail("encryption failed");
    cipher.resize(static_cast<size_t>(len + fin));
    std::string tag(TAG_BYTES, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag.data()) != 1)
        return fail("encryption failed");
    return out + cipher + tag;
}

Result<std::string> unprotect_for_user(std::string_view data) {
    if (data.size() < MAGIC.size() + NONCE_BYTES + TAG_BYTES || !data.starts_with(MAGIC))
        return fail("not protected data");
    auto key = read_key(protection_key_path());
    if (!key) return fail(key.error());
    auto nonce = data.substr(MAGIC.size(), NONCE_BYTES);
    auto body = data.substr(MAGIC.size() + NONCE_BYTES);
    auto cipher = body.substr(0, body.size() - TAG_BYTES);
    std::string tag(body.substr(body.size() - TAG_BYTES));
    auto ctx = new_ctx();
    std::string plain(cipher.size() + 16, '\0');
    int len = 0, fin = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(*key), u8(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                          u8(cipher), static_cast<int>(cipher.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                            &fin) != 1)
        return fail("the data was not protected for this user");
    plain.resize(static_cast<size_t>(len + fin));
    return plain;
}

}  // namespace zr::platform
