// Quick Support through the real workers, with the fake agent in "mayday" mode as the child.
#include "services/mayday_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/build_settings.hpp"
#include "platform/startup_log.hpp"
#include "services/agent_slot.hpp"
#include "services/workers.hpp"

namespace vemto {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PATIENCE = 30s;  // a loaded machine may be slow to start a child

const std::string TOKEN_A = std::string(42, 'A') + "A";
const std::string TOKEN_B = std::string(42, 'b') + "w";
const std::string NONCE = std::string(42, 'n') + "Q";
const std::string REQ = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string REQ2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string SESSION = "e4eaaaf2-d142-11e1-b3e4-080027620cdd";

std::string invite_line(const std::string& token, const json& scopes = {"view"}) {
    json v{{"code", "123456"},
           {"expiresAt", unix_millis_now() + 600'000},
           {"joinUrl", service_origin() + "/connect/qr#v=1&t=" + token},
           {"scopes", scopes}};
    return "ZR_MAYDAY_INVITE " + v.dump();
}

std::string approval_line(const std::string& stage, const std::string& req, const json& scopes,
                          std::uint64_t expires = 0) {
    json v{{"approvalNonce", NONCE},
           {"expiresAt", expires ? expires : unix_millis_now() + 300'000},
           {"helper", {{"email", "helper@example.com"}, {"verified", true}}},
           {"requestId", req},
           {"scopes", scopes},
           {"stage", stage}};
    return "ZR_MAYDAY_APPROVAL " + v.dump();
}

std::string decision(bool allow, const std::string& stage, const std::string& req = REQ) {
    return "ZR_MAYDAY_DECISION " +
           json{{"allow", allow}, {"approvalNonce", NONCE}, {"requestId", req}, {"stage", stage}}
               .dump();
}

class Replies : public EventProxy {
  public:
    bool post(AppEvent e) override {
        auto reply = json::parse(std::get<app_event::Reply>(e).text);
        std::lock_guard lock(mutex_);
        by_id_[reply["id"].get<std::uint64_t>()] = reply;
        changed_.notify_all();
        return true;
    }
    std::optional<json> wait(std::uint64_t id) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, PATIENCE, [&] { return by_id_.count(id) > 0; }))
            return std::nullopt;
        return by_id_[id];
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, json> by_id_;
};

class MaydayRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);  // as the app's entry does
        dir_ = fs::temp_directory_path() /
               ("mayday-run-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        input_ = dir_ / "input.txt";
        record_ = dir_ / "record.jsonl";
        ::setenv("FAKE_MAYDAY_INPUT", input_.c_str(), 1);
        ::setenv("FAKE_AGENT_RECORD", record_.c_str(), 1);
        ::unsetenv("FAKE_AGENT_SCRIPT");
        slot_ = std::make_shared<AgentSlot>();
        slot_->program = VEMTO_FAKE_AGENT_BIN;
        run_ = std::make_shared<MaydayRun>(slot_);
        run_->agent_program = [] { return fs::path(VEMTO_FAKE_AGENT_BIN); };
        Services services{std::make_shared<SessionRecord>(), slot_, run_, nullptr};
        auto [rtx, rrx] = RequestQueue::make();
        auto [ctx, crx] = RequestQueue::make();
        requests_.emplace(std::move(rtx));
        controls_.emplace(std::move(ctx));
        request_worker_ = std::thread(request_worker, std::move(rrx), replies_, services);
        control_worker_ = std::thread(control_worker, std::move(crx), replies_, run_);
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
        requests_.reset();
        controls_.reset();
        request_worker_.join();
        control_worker_.join();
        fs::remove_all(dir_);
    }

    void script(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        ::setenv("FAKE_MAYDAY_SCRIPT", text.c_str(), 1);
    }

    // Sends one request through the gate's queue for it and waits for its reply.
    json ask(json request, bool control = false) {
        request["id"] = ++next_id_;
        (control ? *controls_ : *requests_).send(request.dump());
        auto r = replies_->wait(next_id_);
        EXPECT_TRUE(r) << "no reply to " << request.dump();
        return r ? *r : json::object();
    }
    json status() { return ask({{"cmd", "maydayStatus"}}, true)["status"]; }
    // Polls the status until `pred` holds.
    json until(const std::function<bool(const json&)>& pred, const char* what) {
        auto end = std::chrono::steady_clock::now() + PATIENCE;
        for (;;) {
            auto s = status();
            if (pred(s)) return s;
            if (std::chrono::steady_clock::now() > end) {
                auto shown = s;
                shown.erase("qrSvg");
                ADD_FAILURE() << "timed out waiting for " << what << "; last " << shown.dump();
                return s;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    json until_phase(const std::string& phase) {
        return until([&](const json& s) { return s["phase"] == phase; }, phase.c_str());
    }
    // The agent's input lines once it has recorded at least `n` of them.
    std::vector<std::string> input_lines(std::size_t n) {
        auto end = std::chrono::steady_clock::now() + PATIENCE;
        for (;;) {
            std::ifstream in(input_);
            std::vector<std::string> lines;
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            if (lines.size() >= n || std::chrono::steady_clock::now() > end) return lines;
            std::this_thread::sleep_for(20ms);
        }
    }
    std::vector<json> starts(const std::string& mode) {
        std::ifstream in(record_);
        std::vector<json> out;
        for (std::string l; std::getline(in, l);) {
            auto v = json::parse(l);
            if (v["argv"].size() > 0 && v["argv"][0] == mode) out.push_back(v);
        }
        return out;
    }
    bool unattended_running() {
        std::lock_guard lock(slot_->mutex);
        return agent_child_running(*slot_);
    }
    void wait_unattended(bool running) {
        auto end = std::chrono::steady_clock::now() + PATIENCE;
        while (unattended_running() != running && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(unattended_running(), running);
    }
    std::uint64_t generation() {
        auto shared = run_->shared();
        std::lock_guard lock(shared->mutex);
        return shared->state.generation;
    }
    json respond(bool allow, const std::string& stage, std::uint64_t gen,
                 const std::string& req = REQ) {
        return ask({{"cmd", "respondMayday"},
                    {"requestId", req},
                    {"approvalNonce", NONCE},
                    {"stage", stage},
                    {"allow", allow},
                    {"generation", gen}},
                   true);
    }
    void write_line(const std::string& text) {
        std::lock_guard lock(run_->mutex);
        ASSERT_TRUE(run_->write_mayday_line(text));
    }

    fs::path dir_, input_, record_;
    std::shared_ptr<AgentSlot> slot_;
    std::shared_ptr<MaydayRun> run_;
    std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
    std::optional<RequestQueue::Sender> requests_, controls_;
    std::thread request_worker_, control_worker_;
    std::uint64_t next_id_ = 0;
};

TEST_F(MaydayRunTest, AStartPausesUnattendedAccessAndTheConfirmedStopBringsItBack) {
    pid_t first;
    {
        std::lock_guard lock(slot_->mutex);
        ASSERT_TRUE(start_unattended_agent(*slot_));
        first = slot_->child->pid();
    }
    script({"box 123456", "print " + invite_line(TOKEN_A), "await ZR_MAYDAY_REVOKE",
            "print ZR_MAYDAY_REVOKED", "exit 0"});
    EXPECT_EQ(ask({{"cmd", "startMayday"}, {"access", "View"}})["error"],
              "choose View only or Allow control before creating an invite");
    EXPECT_TRUE(unattended_running());

    auto started = ask({{"cmd", "startMayday"}, {"access", "view"}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    EXPECT_EQ(started["status"]["phase"], "starting");
    EXPECT_EQ(started["status"]["message"],
              "Creating a private, short-lived support invitation\u2026");
    EXPECT_FALSE(unattended_running());
    EXPECT_EQ(ask({{"cmd", "startMayday"}, {"access", "view"}})["error"],
              "Quick Support is already running");
    EXPECT_EQ(ask({{"cmd", "startAgent"}})["error"],
              "stop Quick Support before starting unattended access");

    auto ready = until_phase("ready");
    EXPECT_EQ(ready["code"], "123456");
    EXPECT_TRUE(ready["qrSvg"].get<std::string>().starts_with("<svg "));
    auto mayday = starts("mayday");
    ASSERT_EQ(mayday.size(), 1u);
    EXPECT_EQ(mayday[0]["argv"], json({"mayday", "--url", mayday_signaling_url(service_origin()),
                                       "--access", "view"}));
    EXPECT_EQ(mayday[0]["env"]["ZR_UI_BRIDGE"], "1");
    EXPECT_EQ(mayday[0]["env"]["ZR_PARENT_PID"], std::to_string(::getpid()));
    EXPECT_EQ(mayday[0]["env"]["ZR_APP_VERSION"], "0.14.6");
    EXPECT_EQ(mayday[0]["env"]["ZR_APP_BUILD"], "202608082011");
    EXPECT_EQ(mayday[0]["stdin_is_pipe"], true);

    auto stopping = ask({{"cmd", "stopMayday"}}, true);
    // The agent may confirm before the reply's snapshot is taken.
    EXPECT_TRUE(stopping["status"]["phase"] == "stopping" ||
                stopping["status"]["phase"] == "stopped");
    EXPECT_EQ(stopping["status"]["joinUrl"], "");
    auto stopped = until_phase("stopped");
    EXPECT_EQ(stopped["running"], false);
    wait_unattended(true);
    {
        std::lock_guard lock(slot_->mutex);
        EXPECT_NE(slot_->child->pid(), first);
    }
    EXPECT_EQ(input_lines(1), std::vector<std::string>{"ZR_MAYDAY_REVOKE"});
    // Confirmed and gone: a stop still answers with the status.
    EXPECT_EQ(ask({{"cmd", "stopMayday"}}, true)["ok"], true);
}

TEST_F(MaydayRunTest, RotationAndEachAnswerWriteTheirExactLines) {
    json both = {"view", "control"};
    std::uint64_t expires = unix_millis_now() + 300'000;  // the same for both stages
    script({"print " + invite_line(TOKEN_A, both), "await ZR_MAYDAY_ROTATE", "await GO",
            "print " + invite_line(TOKEN_A, both), "print " + invite_line(TOKEN_B, both),
            "await GO", "print " + approval_line("view", REQ, both, expires),
            "await ZR_MAYDAY_DECISION", "await GO",
            "print " + approval_line("control", REQ, both, expires), "await ZR_MAYDAY_DECISION",
            "await GO",
            "print ZR_MAYDAY_ACTIVE " +
                json{{"requestId", REQ}, {"scopes", {"view"}}, {"session", SESSION}}.dump(),
            "await ZR_MAYDAY_REVOKE", "print ZR_MAYDAY_REVOKED"});
    EXPECT_EQ(ask({{"cmd", "rotateMayday"}})["error"],
              "there is no completed support session to replace");
    ASSERT_EQ(ask({{"cmd", "startMayday"}, {"access", "control"}})["ok"], true);
    auto first = until_phase("ready");
    auto rotating = ask({{"cmd", "rotateMayday"}});
    EXPECT_EQ(rotating["status"]["phase"], "rotating");
    EXPECT_EQ(rotating["status"]["message"],
              "Creating a new invitation and retiring the old one\u2026");
    EXPECT_EQ(ask({{"cmd", "rotateMayday"}})["error"],
              "an invitation update is already in progress");
    write_line("GO");
    auto second = until_phase("ready");
    EXPECT_NE(second["joinUrl"], first["joinUrl"]);
    EXPECT_TRUE(second["joinUrl"].get<std::string>().ends_with(TOKEN_B));

    write_line("GO");
    auto asked = until_phase("approval-view");
    std::uint64_t gen = generation();
    EXPECT_EQ(asked["pendingApproval"]["generation"], gen);
    EXPECT_EQ(ask({{"cmd", "rotateMayday"}})["error"],
              "finish the current support request before creating another invitation");
    EXPECT_EQ(respond(true, "control", gen)["error"],
              "that support approval expired or was replaced");
    EXPECT_EQ(respond(true, "view", gen - 1)["error"],
              "that support approval expired or was replaced");
    EXPECT_EQ(respond(true, "view", gen, "not-a-uuid")["error"],
              "the support approval response was invalid");
    auto viewed = respond(true, "view", gen);
    EXPECT_EQ(viewed["status"]["phase"], "approved-view");
    EXPECT_EQ(viewed["status"]["message"],
              "Viewing approved \u2014 waiting for your separate control decision.");
    write_line("GO");
    until_phase("approval-control");
    auto declined = respond(false, "control", gen);
    EXPECT_EQ(declined["status"]["phase"], "approved-control");
    EXPECT_EQ(declined["status"]["message"], "Control declined \u2014 starting view-only support.");
    EXPECT_EQ(respond(false, "control", gen)["error"],
              "that support approval is no longer pending");
    write_line("GO");
    auto active = until_phase("active");
    EXPECT_EQ(active["message"], "helper@example.com is viewing this PC (view only).");
    EXPECT_EQ(ask({{"cmd", "stopMayday"}}, true)["ok"], true);
    until_phase("stopped");
    EXPECT_EQ(input_lines(8), (std::vector<std::string>{
                                  "ZR_MAYDAY_ROTATE", "GO", "GO", decision(true, "view"), "GO",
                                  decision(false, "control"), "GO", "ZR_MAYDAY_REVOKE"}));
}

TEST_F(MaydayRunTest, DenyingViewingAndLateAnswersInAViewRun) {
    json view = {"view"};
    script({"print " + invite_line(TOKEN_A), "await GO",
            "print " + approval_line("view", REQ2, view, unix_millis_now() + 3000), "await GO",
            "print " + approval_line("view", REQ, view), "await ZR_MAYDAY_DECISION", "await-eof",
            "print ZR_MAYDAY_REVOKED"});
    ASSERT_EQ(ask({{"cmd", "startMayday"}, {"access", "view"}})["ok"], true);
    until_phase("ready");
    write_line("GO");
    auto asked = until_phase("approval-view");
    std::uint64_t expires = asked["pendingApproval"]["expiresAt"];
    while (unix_millis_now() <= expires) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(respond(true, "view", generation(), REQ2)["error"],
              "that support approval expired or was replaced");
    write_line("GO");
    until(
        [](const json& s) {
            return s["pendingApproval"].is_object() && s["pendingApproval"]["requestId"] == REQ;
        },
        "the second question");
    {
        // A control answer while viewing is undecided is refused and leaves the question.
        auto shared = run_->shared();
        std::lock_guard lock(shared->mutex);
        shared->state.pending_approval->stage = ApprovalStage::control;
        shared->state.approval_progress->stage = ApprovalStage::control;
    }
    EXPECT_EQ(respond(true, "control", generation())["error"],
              "control cannot be decided before viewing is approved");
    {
        auto shared = run_->shared();
        std::lock_guard lock(shared->mutex);
        ASSERT_TRUE(shared->state.pending_approval);
        shared->state.pending_approval->stage = ApprovalStage::view;
        shared->state.approval_progress->stage = ApprovalStage::view;
    }
    auto denied = respond(false, "view", generation());
    EXPECT_EQ(denied["status"]["phase"], "waiting");
    EXPECT_EQ(denied["status"]["message"], "Viewing denied.");
    EXPECT_EQ(ask({{"cmd", "rotateMayday"}})["status"]["message"],
              "Creating a new invitation and retiring the old one\u2026");
    EXPECT_EQ(input_lines(4),
              (std::vector<std::string>{"GO", "GO", decision(false, "view"), "ZR_MAYDAY_ROTATE"}));
}

TEST_F(MaydayRunTest, ASecondStopWritesNothingAndAnUnconfirmedEndKeepsUnattendedPaused) {
    {
        std::lock_guard lock(slot_->mutex);
        ASSERT_TRUE(start_unattended_agent(*slot_));
    }
    script({"print " + invite_line(TOKEN_A), "await ZR_MAYDAY_REVOKE", "await-eof", "exit 0"});
    ASSERT_EQ(ask({{"cmd", "startMayday"}, {"access", "view"}})["ok"], true);
    until_phase("ready");
    EXPECT_EQ(ask({{"cmd", "stopMayday"}}, true)["status"]["phase"], "stopping");
    auto again = ask({{"cmd", "stopMayday"}}, true);
    EXPECT_EQ(again["ok"], true);
    EXPECT_EQ(again["status"]["stopping"], true);
    {
        std::lock_guard lock(run_->mutex);
        run_->close_input();
    }
    auto failed = until_phase("error");
    EXPECT_EQ(failed["message"],
              "Quick Support ended before safe revocation was confirmed. Unattended access remains "
              "paused.");
    EXPECT_EQ(failed["running"], false);
    EXPECT_EQ(input_lines(1), std::vector<std::string>{"ZR_MAYDAY_REVOKE"});
    EXPECT_FALSE(unattended_running());
    EXPECT_EQ(ask({{"cmd", "stopMayday"}}, true)["error"], "Quick Support is not running");

    // The next run carries the pause over and ends it once confirmed.
    script({"print " + invite_line(TOKEN_B), "await ZR_MAYDAY_REVOKE", "print ZR_MAYDAY_REVOKED"});
    ASSERT_EQ(ask({{"cmd", "startMayday"}, {"access", "view"}})["ok"], true);
    until_phase("ready");
    ask({{"cmd", "stopMayday"}}, true);
    until_phase("stopped");
    wait_unattended(true);
}

// Without the service the agent never confirms a stop: after the bound the app ends it itself,
// says so, and unattended access comes back.
TEST_F(MaydayRunTest, AStopLeftUnconfirmedEndsTheAgentLocallyAndResumesUnattendedAccess) {
    {
        std::lock_guard lock(slot_->mutex);
        ASSERT_TRUE(start_unattended_agent(*slot_));
    }
    run_->stop_bound = 300ms;
    script({"print " + invite_line(TOKEN_A), "await ZR_MAYDAY_REVOKE", "await NEVER"});
    ASSERT_EQ(ask({{"cmd", "startMayday"}, {"access", "view"}})["ok"], true);
    until_phase("ready");
    EXPECT_FALSE(unattended_running());
    EXPECT_EQ(ask({{"cmd", "stopMayday"}}, true)["status"]["phase"], "stopping");
    auto ended = until_phase("stopped");
    EXPECT_EQ(ended["running"], false);
    EXPECT_EQ(ended["stopping"], false);
    EXPECT_EQ(ended["message"],
              "Quick Support ended on this PC. The Vemto service could not be reached to confirm "
              "it, so Vemto stopped the support program itself: nobody can join with that "
              "invitation any more. Unattended access is starting again.");
    wait_unattended(true);
    {
        std::lock_guard lock(run_->mutex);
        EXPECT_FALSE(run_->child_is_running());
        EXPECT_TRUE(run_->stop_confirmed());
    }
    // The reader's end of output afterwards leaves that answer as it is.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(status()["phase"], "stopped");
}

TEST_F(MaydayRunTest, OutputLinesUpTo8192BytesCountAndLongerOnesPause) {
    std::string a = invite_line(TOKEN_A), b = invite_line(TOKEN_B);
    script({"pad 8192 " + a, "await GO", "pad 8193 " + b, "await GO", "print " + b, "await GO",
            "padcr 8192 " + a, "await GO", "padcr 8191 " + a});
    ASSERT_EQ(ask({{"cmd", "startMayday"}, {"access", "view"}})["ok"], true);
    auto ok = until_phase("ready");
    EXPECT_TRUE(ok["joinUrl"].get<std::string>().ends_with(TOKEN_A));
    write_line("GO");
    auto paused = until_phase("error");
    EXPECT_EQ(paused["message"], PAUSED_INVALID_INVITATION);
    EXPECT_EQ(paused["running"], true);
    write_line("GO");
    EXPECT_TRUE(until_phase("ready")["joinUrl"].get<std::string>().ends_with(TOKEN_B));
    write_line("GO");
    until_phase("error");
    write_line("GO");
    EXPECT_TRUE(until_phase("ready")["joinUrl"].get<std::string>().ends_with(TOKEN_A));
}

TEST_F(MaydayRunTest, StopsAnswersAndPollsPassARequestWorkerThatIsBusy) {
    json view = {"view"};
    script({"print " + invite_line(TOKEN_A), "print " + approval_line("view", REQ, view),
            "await ZR_MAYDAY_REVOKE", "print ZR_MAYDAY_REVOKED"});
    ASSERT_EQ(ask({{"cmd", "startMayday"}, {"access", "view"}})["ok"], true);
    until_phase("approval-view");
    // The request worker waits on the slot's lock (as behind a slow service request).
    std::unique_lock hold(slot_->mutex);
    json blocked{{"cmd", "stopAgent"}, {"id", 9999}};
    requests_->send(blocked.dump());
    EXPECT_EQ(respond(true, "view", generation())["status"]["phase"], "approved-view");
    auto stop = ask({{"cmd", "stopMayday"}}, true);
    EXPECT_TRUE(stop["status"]["phase"] == "stopping" || stop["status"]["phase"] == "stopped");
    until_phase("stopped");
    hold.unlock();
    EXPECT_TRUE(replies_->wait(9999));
}

TEST(MaydaySignalingUrl, FollowsTheOrigin) {
    EXPECT_EQ(mayday_signaling_url("https://vemto.example"), "wss://vemto.example/ws");
    EXPECT_EQ(mayday_signaling_url("http://127.0.0.1:8080"), "ws://127.0.0.1:8080/ws");
}

}  // namespace
}  // namespace vemto
