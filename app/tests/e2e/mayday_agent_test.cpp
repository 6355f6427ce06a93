// Quick Support end to end: the app's run with the real zr-agent in "mayday" against the
// stand-in service's support side; the unattended agent is the fake one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/service.hpp"
#include "services/agent_slot.hpp"
#include "services/mayday_run.hpp"
#include "services/workers.hpp"

namespace vemto {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PATIENCE = 60s;  // the agent's start and registration on a loaded machine

std::string run_capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// What a phone's camera reads from the SVG the page shows.
std::string decode_qr(const std::string& svg, const fs::path& dir) {
    std::ofstream(dir / "qr.svg") << svg;
    run_capture("rsvg-convert -w 400 -o " + (dir / "qr.png").string() + " " +
                (dir / "qr.svg").string());
    std::string text =
        run_capture("zbarimg --raw -q " + (dir / "qr.png").string() + " 2>/dev/null");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class MaydayWithAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        dir_ = fs::temp_directory_path() / ("mayday-e2e-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "appdata");
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
        ::unsetenv("FAKE_AGENT_SCRIPT");
        auto svc = zr::testing::TestService::start();
        ASSERT_TRUE(svc);
        svc_ = std::move(*svc);
        ::setenv("VEMTO_TEST_ORIGIN", svc_->http_url().c_str(), 1);
        slot_ = std::make_shared<AgentSlot>();
        slot_->program = VEMTO_FAKE_AGENT_BIN;
        run_ = std::make_shared<MaydayRun>(slot_);
        run_->agent_program = [] { return fs::path(ZR_AGENT_BIN); };
        services_ = {std::make_shared<SessionRecord>(), slot_, run_, nullptr};
    }
    void TearDown() override {
        {
            std::lock_guard lock(run_->mutex);
            run_->close_input();
        }
        {
            std::lock_guard lock(slot_->mutex);
            stop_child(*slot_);
        }
        ::unsetenv("VEMTO_TEST_ORIGIN");
        fs::remove_all(dir_);
    }
    json ask(json request) {
        request["id"] = 1;
        return json::parse(answer_request(request.dump(), services_));
    }
    json until(const std::function<bool(const json&)>& pred, const char* what) {
        auto end = std::chrono::steady_clock::now() + PATIENCE;
        for (;;) {
            auto s = json::parse(
                answer_control_request(R"({"id":2,"cmd":"maydayStatus"})", *run_))["status"];
            if (pred(s)) return s;
            if (std::chrono::steady_clock::now() > end) {
                s.erase("qrSvg");
                ADD_FAILURE() << "timed out waiting for " << what << "; last " << s.dump();
                return s;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    bool unattended_running() {
        std::lock_guard lock(slot_->mutex);
        return agent_child_running(*slot_);
    }

    fs::path dir_;
    std::unique_ptr<zr::testing::TestService> svc_;
    std::shared_ptr<AgentSlot> slot_;
    std::shared_ptr<MaydayRun> run_;
    Services services_;
};

TEST_F(MaydayWithAgent, TheQrCodeHoldsTheIssuedLinkAllowReachesTheServiceAndCancelResumes) {
    {
        std::lock_guard lock(slot_->mutex);
        ASSERT_TRUE(start_unattended_agent(*slot_));
    }
    auto started = ask({{"cmd", "startMayday"}, {"access", "view"}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    EXPECT_FALSE(unattended_running());

    auto ready = until([](const json& s) { return s["phase"] == "ready"; }, "the invitation");
    auto invite = svc_->mayday_invite();
    ASSERT_TRUE(invite);
    EXPECT_EQ(ready["joinUrl"], invite->join_url);
    EXPECT_EQ(ready["code"], invite->code);
    EXPECT_EQ(decode_qr(ready["qrSvg"], dir_), invite->join_url);

    auto asked = svc_->mayday_request_approval(json::array({"view"}), "helper@example.com");
    ASSERT_TRUE(asked);
    auto pending =
        until([](const json& s) { return s["phase"] == "approval-view"; }, "the approval");
    EXPECT_EQ(pending["pendingApproval"]["requestId"], asked->request_id);
    EXPECT_EQ(pending["pendingApproval"]["helperEmail"], "helper@example.com");

    auto allowed = json::parse(
        answer_control_request(json{{"id", 3},
                                    {"cmd", "respondMayday"},
                                    {"requestId", pending["pendingApproval"]["requestId"]},
                                    {"approvalNonce", pending["pendingApproval"]["approvalNonce"]},
                                    {"stage", "view"},
                                    {"allow", true},
                                    {"generation", pending["pendingApproval"]["generation"]}}
                                   .dump(),
                               *run_));
    ASSERT_EQ(allowed["ok"], true) << allowed.dump();
    auto end = std::chrono::steady_clock::now() + PATIENCE;
    std::optional<zr::testing::MaydayApprovalInfo> decided;
    while (std::chrono::steady_clock::now() < end) {
        decided = svc_->mayday_approval(asked->request_id);
        if (decided && decided->decision) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(decided && decided->decision);
    EXPECT_EQ((*decided->decision)["view"], true);
    EXPECT_EQ((*decided->decision)["control"], false);

    auto stopping = json::parse(answer_control_request(R"({"id":4,"cmd":"stopMayday"})", *run_));
    EXPECT_EQ(stopping["ok"], true);
    until([](const json& s) { return s["phase"] == "stopped"; }, "the confirmed revoke");
    auto after = svc_->mayday_invite();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->revoked);
    end = std::chrono::steady_clock::now() + PATIENCE;
    while (!unattended_running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(unattended_running());
}

}  // namespace
}  // namespace vemto
