#pragma once
// A stand-in service with one account, homes enrolled against it through the real binary, and
// an enrolled agent running against it for viewers to join.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/service.hpp"
#include "session/receipt.hpp"
#include "support/harness.hpp"
#include "util/json.hpp"
#include "viewer/viewer.hpp"

namespace zr::test {

inline std::unique_ptr<testing::TestService> service_with_account() {
    auto svc = testing::TestService::start();
    EXPECT_TRUE(svc.has_value());
    (*svc)->add_account("ana@example.com", "s3cret pass");
    return std::move(*svc);
}

inline void enroll_home(testing::TestService& svc, const TestHome& home) {
    auto p = spawn_agent(home,
                         {"enroll", "--server", svc.http_url(), "--email", "ana@example.com",
                          "--name", "box", "--password-stdin"},
                         {}, "s3cret pass\n");
    auto status = p->wait_finished(std::chrono::seconds(60));
    ASSERT_EQ(status, 0) << p->err();
}

// One enrolled agent running against its own service.
struct RunningAgent {
    std::unique_ptr<testing::TestService> svc = service_with_account();
    TestHome home;
    std::unique_ptr<Process> agent;
    std::string device;

    using Env = std::map<std::string, std::optional<std::string>>;
    explicit RunningAgent(Env env = {}) {
        enroll_home(*svc, home);
        agent = spawn_agent(home, {"run"}, std::move(env), std::nullopt, true);
        EXPECT_TRUE(svc->wait_message_type("register", 20s)) << agent->out();
        device = svc->devices().back().first;
    }

    std::shared_ptr<testing::TestViewer> join(json caps, std::string mode = "full",
                                              testing::ViewerOptions options = {}) {
        json connect = {{"deviceId", device}, {"mode", mode}, {"capabilities", caps}};
        auto v = testing::TestViewer::join(svc->viewer_url(), connect, options);
        EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().report());
        return v ? *v : nullptr;
    }

    std::string receipt() const {
        return read_file(home.home() / "Documents" / std::string(RECEIPT_FILE_NAME));
    }
};

inline bool connected(const testing::ViewerRecord& r) {
    return !r.states.empty() && r.states.back() == webrtc::PeerState::connected;
}

inline json hello_of(const testing::ViewerRecord& r) {
    for (auto& m : r.on("control")) {
        auto j = parse_json(m.text());
        if (j && j->is_object() && j->value("t", "") == "hello") return *j;
    }
    return json();
}

// Text messages of one type on "control", in arrival order.
inline std::vector<json> control_messages(const testing::ViewerRecord& r, std::string_view type) {
    std::vector<json> out;
    for (auto& m : r.on("control")) {
        auto j = parse_json(m.text());
        if (j && j->is_object() && j->value("t", "") == type) out.push_back(*j);
    }
    return out;
}

}  // namespace zr::test
