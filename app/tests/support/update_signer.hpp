// Test side of the update signer: signs manifests with the test key pair's private half
// (testing/update_key) or any other key, and builds envelopes in both forms.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace vemto::testing {

using PKey = std::shared_ptr<EVP_PKEY>;

inline PKey test_update_private_key() {
    FILE* f = std::fopen(VEMTO_TEST_UPDATE_PRIVATE_KEY_FILE, "r");
    if (!f) throw std::runtime_error("test update key missing");
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!k) throw std::runtime_error("test update key unreadable");
    return PKey(k, EVP_PKEY_free);
}

inline PKey other_ed25519_key() {
    EVP_PKEY* k = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    return PKey(k, EVP_PKEY_free);
}

inline std::string ed25519_sign(const PKey& key, const std::string& msg) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
        throw std::runtime_error("signing failed");
    return sig;
}

inline std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

inline std::string sha256_hex(const std::string& bytes) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(d[md[i] >> 4]);
        out.push_back(d[md[i] & 15]);
    }
    return out;
}

// An envelope text: object form unless `array_form`; schema and signature as given.
inline std::string envelope_text(const std::string& payload_b64, const std::string& sig_b64,
                                 bool array_form = false, const std::string& schema = "2") {
    nlohmann::json p = payload_b64, s = sig_b64;
    if (array_form) return "[" + schema + "," + p.dump() + "," + s.dump() + "]";
    return "{\"schema\":" + schema + ",\"payload\":" + p.dump() + ",\"signature\":" + s.dump() +
           "}";
}

// A manifest signed with `key` (the test key by default), as an envelope.
inline std::string signed_envelope(const std::string& manifest, const PKey& key = nullptr,
                                   bool array_form = false) {
    auto k = key ? key : test_update_private_key();
    return envelope_text(base64(manifest), base64(ed25519_sign(k, manifest)), array_form);
}

}  // namespace vemto::testing
