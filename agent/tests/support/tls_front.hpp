#pragma once
// TLS in front of a plain loopback service: a certificate authority made for one test, and a
// proxy that ends TLS with a certificate it issued and passes the bytes on unchanged.
#include <cstdint>
#include <filesystem>
#include <memory>

namespace zr::test {

struct TestCertificates {
    std::filesystem::path ca;      // the authority's certificate (PEM), for SSL_CERT_FILE
    std::filesystem::path server;  // the server's certificate (PEM), for 127.0.0.1 and localhost
    std::filesystem::path server_key;  // its private key (PEM)
};

// A new authority and a server certificate it signed, written to `dir`.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

class TlsFront {
  public:
    // Listens on 127.0.0.1 at a free port; each connection is handed to 127.0.0.1:plain_port
    // once its TLS handshake succeeded.
    TlsFront(const TestCertificates& certs, uint16_t plain_port);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;
    uint16_t port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zr::test
