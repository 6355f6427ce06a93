// The agent's only transports beyond loopback: enrollment over HTTPS and the service link over
// WSS, against the stand-in service behind TLS with a certificate authority made for the test.
#include <gtest/gtest.h>

#include <csignal>

#include "support/enrolled.hpp"
#include "support/harness.hpp"
#include "support/tls_front.hpp"

namespace zr::test {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

struct TlsService {
    std::unique_ptr<testing::TestService> svc = service_with_account();
    TempDir dir;
    TestCertificates certs = make_test_certificates(dir.path());
    TlsFront front{certs, svc->port()};

    std::string url(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(front.port());
    }
    // Only the test's authority is trusted, whatever the machine's own store holds.
    Env trusted() const {
        return {{"SSL_CERT_FILE", certs.ca.string()}, {"SSL_CERT_DIR", dir.path().string()}};
    }
};

struct Enrollment {
    std::optional<int> status;
    std::string output;
};

Enrollment enroll_over(const TestHome& home, const std::string& url, Env env) {
    auto p = spawn_agent(home,
                         {"enroll", "--server", url, "--email", "ana@example.com", "--name", "box",
                          "--password-stdin"},
                         std::move(env), "s3cret pass\n");
    auto status = p->wait_finished(60s);
    return {status, p->out() + p->err()};
}

TEST(TlsLink, EnrollsOverHttpsAndRegistersOverWssWithTheTrustedAuthority) {
    TlsService s;
    TestHome home;
    auto e = enroll_over(home, s.url("localhost"), s.trusted());
    ASSERT_EQ(e.status, 0) << e.output;
    ASSERT_EQ(s.svc->login_requests().size(), 1u);
    EXPECT_NE(read_file(home.data_dir() / "agent.json")
                  .find("\"signaling_url\": \"wss://localhost:" + std::to_string(s.front.port()) +
                        "/ws\""),
              std::string::npos);

    auto agent = spawn_agent(home, {"run"}, s.trusted());
    ASSERT_TRUE(s.svc->wait_message_type("register", 20s)) << agent->out();
    EXPECT_TRUE(agent->wait_line_containing("registered, online", 10s)) << agent->out();
}

// Refused both when nothing but the machine's store is trusted and when another authority is.
TEST(TlsLink, AnUntrustedCertificateIsRefusedOnBothRoads) {
    TlsService s;
    TempDir other_dir;
    auto other = make_test_certificates(other_dir.path());
    const std::vector<std::pair<std::string, Env>> cases = {
        {"the machine's store", {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}}},
        {"another authority",
         {{"SSL_CERT_FILE", other.ca.string()}, {"SSL_CERT_DIR", other_dir.path().string()}}},
    };
    for (const auto& [name, env] : cases) {
        SCOPED_TRACE(name);
        TestHome refused;
        auto e = enroll_over(refused, s.url(), env);
        ASSERT_TRUE(e.status.has_value()) << "enroll did not end";
        EXPECT_NE(e.status, 0);
        EXPECT_NE(e.output.find("could not reach " + s.url() + ": "), std::string::npos)
            << e.output;
        EXPECT_NE(e.output.find("certificate"), std::string::npos) << e.output;
        EXPECT_TRUE(read_file(refused.data_dir() / "agent.json").empty());

        // A home enrolled while the authority was trusted, then run without trusting it.
        TestHome home;
        ASSERT_EQ(enroll_over(home, s.url(), s.trusted()).status, 0);
        auto agent = spawn_agent(home, {"run"}, env);
        auto first = agent->wait_line_containing("connect failed: ", 20s);
        ASSERT_TRUE(first) << agent->out();
        EXPECT_NE(first->find("certificate verify failed"), std::string::npos) << *first;
        size_t later = agent->out_lines().size();
        // It keeps trying (the logger folds a repeated line into "… repeated N times").
        auto retried = [](const std::string& l) {
            return l.find("connect failed: ") != std::string::npos ||
                   l.find("repeated") != std::string::npos;
        };
        EXPECT_TRUE(agent->wait_line(retried, 20s, Stream::out, later)) << agent->out();
        EXPECT_TRUE(s.svc->agent_connections().empty());
        EXPECT_FALSE(agent->wait_exit(0ms).has_value()) << agent->out();
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait_exit(20s), 0) << agent->out();
    }
    // The password went nowhere but the trusted enrollments.
    EXPECT_EQ(s.svc->login_requests().size(), cases.size());
}

}  // namespace
}  // namespace zr::test
