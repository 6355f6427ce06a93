#include "support/tls_front.hpp"

// g++ 12 misreads the sized delete of asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace zr::test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// Signed by `issuer` with `issuer_key`; self-signed when issuer is null.
Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
               EVP_PKEY* issuer_key,
               std::initializer_list<std::pair<int, const char*>> extensions) {
    Cert cert(X509_new());
    check(cert && X509_set_version(cert.get(), 2) == 1, "X509_new");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        check(ext != nullptr, value);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

template <class Write>
void write_pem(const std::filesystem::path& path, Write write) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, path.c_str());
    bool ok = write(f) == 1;
    check(std::fclose(f) == 0 && ok, path.c_str());
}

using Socket = std::shared_ptr<tcp::socket>;
using TlsSocket = std::shared_ptr<ssl::stream<tcp::socket>>;

void close_both(const TlsSocket& tls, const Socket& plain) {
    boost::system::error_code ignored;
    tls->lowest_layer().close(ignored);
    plain->close(ignored);
}

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, TlsSocket tls, Socket plain) {
    std::array<char, 16384> buf;
    for (;;) {
        auto [rec, n] =
            co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        auto data = asio::buffer(buf.data(), n);
        auto [wec, m] = co_await asio::async_write(to, data, asio::as_tuple(asio::use_awaitable));
        if (wec) break;
    }
    close_both(tls, plain);
}

asio::awaitable<void> serve(TlsSocket tls, uint16_t plain_port) {
    auto [hec] = co_await tls->async_handshake(ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;  // the client refused the certificate
    auto ex = co_await asio::this_coro::executor;
    auto plain = std::make_shared<tcp::socket>(ex);
    tcp::endpoint target(asio::ip::address_v4::loopback(), plain_port);
    auto [cec] = co_await plain->async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (cec) {
        close_both(tls, plain);
        co_return;
    }
    asio::co_spawn(ex, pump(*tls, *plain, tls, plain), asio::detached);
    asio::co_spawn(ex, pump(*plain, *tls, tls, plain), asio::detached);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ssl::context& ctx, uint16_t plain_port) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto tls = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), ctx);
        asio::co_spawn(acceptor.get_executor(), serve(std::move(tls), plain_port), asio::detached);
    }
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    check(ca_key && server_key, "EVP_EC_gen");
    Cert ca = make_cert(ca_key.get(), "Vemto Test Authority", 1, nullptr, nullptr,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
    Cert server = make_cert(server_key.get(), "localhost", 2, ca.get(), ca_key.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                             {NID_authority_key_identifier, "keyid"}});
    TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    write_pem(out.ca, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
    write_pem(out.server, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
    write_pem(out.server_key, [&](FILE* f) {
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

struct TlsFront::Impl {
    ssl::context ctx{ssl::context::tls_server};
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::thread thread;
};

TlsFront::TlsFront(const TestCertificates& certs, uint16_t plain_port) : impl_(new Impl) {
    impl_->ctx.use_certificate_chain_file(certs.server.string());
    impl_->ctx.use_private_key_file(certs.server_key.string(), ssl::context::pem);
    asio::co_spawn(impl_->io, accept_loop(impl_->acceptor, impl_->ctx, plain_port), asio::detached);
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

TlsFront::~TlsFront() {
    impl_->io.stop();
    impl_->thread.join();
}

uint16_t TlsFront::port() const {
    return impl_->acceptor.local_endpoint().port();
}

}  // namespace zr::test
