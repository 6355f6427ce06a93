#pragma once
// A stand-in service with one account, and homes enrolled against it through the real binary.
#include <gtest/gtest.h>

#include <memory>

#include "e2e/harness.hpp"
#include "service/service.hpp"

namespace zr::test {

inline std::unique_ptr<testing::TestService> service_with_account() {
    auto svc = testing::TestService::start();
    EXPECT_TRUE(svc.has_value());
    (*svc)->add_account("ana@example.com", "s3cret pass");
    return std::move(*svc);
}

inline void enroll_home(testing::TestService& svc, const TestHome& home) {
    auto p = spawn_agent(home,
                         {"enroll", "--server", svc.http_url(), "--email", "ana@example.com", "--name",
                          "box", "--password-stdin"},
                         {}, "s3cret pass\n");
    auto status = p->wait_finished(std::chrono::seconds(60));
    ASSERT_EQ(status, 0) << p->err();
}

}  // namespace zr::test
