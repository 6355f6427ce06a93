#include "shell/event_loop.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/startup_log.hpp"
#include "services/mayday_run.hpp"

namespace vemto {
namespace {

constexpr const char* STOPPING =
    "window.__zrMaydayStoppingForQuit&&window.__zrMaydayStoppingForQuit()";
constexpr const char* FAILED = "window.__zrMaydayStopFailed&&window.__zrMaydayStopFailed()";
constexpr const char* RETIRED =
    "window.__zrMaydayCredentialRetired&&window.__zrMaydayCredentialRetired()";

// Records what the handler asks of the windows, in order.
class RecordingUi : public ShellUi {
  public:
    std::vector<std::string> calls;
    void show_main_window() override { calls.push_back("show"); }
    void hide_main_window() override { calls.push_back("hide"); }
    void set_main_title(const std::string& t) override { calls.push_back("title " + t); }
    void eval_script(const std::string& s) override { calls.push_back(s); }
    std::vector<std::string> set_connect_to(const std::vector<TrayMachine>& machines) override {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < machines.size(); ++i) ids.push_back(std::to_string(2000 + i));
        calls.push_back("connect-to " + std::to_string(machines.size()));
        return ids;
    }
    void exit_loop() override { calls.push_back("exit"); }
    void offer_browser_portal() override { calls.push_back("portal"); }
    bool connect_to(const std::string& device) override {
        calls.push_back("viewer " + device);
        return false;
    }
};

// A Quick Support run whose answers the test sets.
class FakeRun : public MaydayRun {
  public:
    bool child = false, confirmed = false, run_flag = false, revoke_ok = true;
    std::vector<std::string> calls;
    bool child_is_running() override { return child; }
    bool stop_confirmed() override { return confirmed; }
    bool running() override { return run_flag; }
    void cancel_unattended_resume() override { calls.push_back("cancel-resume"); }
    void close_input() override { calls.push_back("close-input"); }
    std::expected<nlohmann::json, std::string> revoke_mayday(bool keep) override {
        calls.push_back(keep ? "revoke keep" : "revoke");
        if (!revoke_ok) return std::unexpected(std::string("pipe closed"));
        return nlohmann::json::object();
    }
};

struct Fixture {
    RecordingUi ui;
    std::shared_ptr<FakeRun> run = std::make_shared<FakeRun>();
    std::shared_ptr<StartupFlags> flags = std::make_shared<StartupFlags>();
    ShellHandler handler{ui, run, flags, "1001", "1003"};
};

TEST(ShellHandler, ReplyReachesThePageAsAStringLiteral) {
    EXPECT_EQ(
        reply_script(R"({"error":"a \"q\" \\ b","id":1})"),
        R"(window.__zrReply&&window.__zrReply("{\"error\":\"a \\\"q\\\" \\\\ b\",\"id\":1}"))");
    EXPECT_EQ(reply_script("line\nbreak\u2028é"),
              "window.__zrReply&&window.__zrReply(\"line\\nbreak\u2028é\")");
    EXPECT_EQ(reply_script("\xff"), "window.__zrReply&&window.__zrReply(\"\")");
}

TEST(ShellHandler, QuitAndCloseDecisions) {
    struct Case {
        const char* what;
        bool child, confirmed, revoke_ok;
        bool quit;  // else close
        std::vector<std::string> ui;
        bool pending;
    };
    const Case cases[] = {
        {"quit, no Quick Support", false, false, true, true, {"exit"}, false},
        {"quit, revoke already confirmed", true, true, true, true, {"exit"}, false},
        {"quit starts the safe stop", true, false, true, true, {"show", STOPPING}, true},
        {"quit, revoke cannot start", true, false, false, true, {"show", FAILED}, false},
        {"close, no Quick Support", false, false, true, false, {RETIRED, "hide"}, false},
        {"close starts the safe stop", true, false, true, false, {"show", STOPPING}, true},
        {"close, revoke cannot start", true, false, false, false, {"show", FAILED}, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.run->child = c.child;
        f.run->confirmed = c.confirmed;
        f.run->revoke_ok = c.revoke_ok;
        f.run->run_flag = c.child;
        if (c.quit)
            f.handler.on_event(app_event::Menu{"1003"});
        else
            f.handler.on_close_requested();
        EXPECT_EQ(f.ui.calls, c.ui) << c.what;
        EXPECT_EQ(f.handler.stop_pending(), c.pending) << c.what;
    }
}

TEST(ShellHandler, APendingStopEndsOnConfirmationOrOnTheAgentsEnd) {
    {
        Fixture f;  // quit: the confirmed revoke ends the loop
        f.run->child = f.run->run_flag = true;
        f.handler.on_event(app_event::Menu{"1003"});
        EXPECT_EQ(f.run->calls, (std::vector<std::string>{"cancel-resume", "revoke"}));
        f.ui.calls.clear();
        EXPECT_TRUE(f.handler.pending_stop_check());
        EXPECT_TRUE(f.ui.calls.empty());
        f.run->confirmed = true;
        f.handler.pending_stop_check();
        EXPECT_EQ(f.ui.calls, std::vector<std::string>{"exit"});
    }
    {
        Fixture f;  // close: the confirmed revoke hides the window
        f.run->child = f.run->run_flag = true;
        f.handler.on_close_requested();
        f.ui.calls.clear();
        f.run->confirmed = true;
        f.handler.on_event(app_event::TrayIcon{});
        EXPECT_EQ(f.ui.calls, (std::vector<std::string>{"show", RETIRED, "hide"}));
        EXPECT_FALSE(f.handler.stop_pending());
    }
    {
        Fixture f;  // the agent ended without confirming
        f.run->child = f.run->run_flag = true;
        f.handler.on_close_requested();
        f.ui.calls.clear();
        f.run->run_flag = false;
        EXPECT_FALSE(f.handler.pending_stop_check());
        EXPECT_EQ(f.ui.calls, (std::vector<std::string>{"show", FAILED}));
    }
}

TEST(ShellHandler, AnAgentThatNeverConfirmsHoldsQuitAndCloseFor15SecondsAtMost) {
    auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto now = t0;
    {
        Fixture f;  // quit: after the bound the input is closed and the loop ends
        f.handler.clock = [&] { return now; };
        f.run->child = f.run->run_flag = true;
        f.handler.on_event(app_event::Menu{"1003"});
        f.ui.calls.clear();
        now = t0 + MAYDAY_STOP_WAIT - std::chrono::milliseconds(1);
        EXPECT_TRUE(f.handler.pending_stop_check());
        EXPECT_TRUE(f.ui.calls.empty());
        now = t0 + MAYDAY_STOP_WAIT;
        f.handler.pending_stop_check();
        EXPECT_EQ(f.ui.calls, std::vector<std::string>{"exit"});
        EXPECT_EQ(f.run->calls,
                  (std::vector<std::string>{"cancel-resume", "revoke", "close-input"}));
    }
    {
        Fixture f;  // close: the window stays with StopFailed; the revoke goes on
        now = t0;
        f.handler.clock = [&] { return now; };
        f.run->child = f.run->run_flag = true;
        f.handler.on_close_requested();
        f.ui.calls.clear();
        now = t0 + MAYDAY_STOP_WAIT;
        EXPECT_FALSE(f.handler.pending_stop_check());
        EXPECT_EQ(f.ui.calls, (std::vector<std::string>{"show", FAILED}));
        EXPECT_EQ(f.run->calls, std::vector<std::string>{"revoke keep"});
    }
}

TEST(ShellHandler, MenuAndConnectToRecords) {
    Fixture f;
    f.handler.on_event(app_event::Menu{"1001"});
    f.handler.on_event(app_event::TrayIcon{});
    f.handler.on_event(app_event::Machines{{{"d1", "desk", true}, {"d2", "laptop", false}}});
    f.handler.on_event(app_event::Menu{"2001"});
    f.handler.on_event(app_event::Machines{{}});
    f.handler.on_event(app_event::Menu{"2001"});  // removed by the rebuild: nothing
    f.handler.on_event(app_event::Menu{"999"});
    EXPECT_EQ(f.ui.calls, (std::vector<std::string>{"show", "show", "connect-to 2", "viewer d2",
                                                    "connect-to 0"}));
}

class StartupRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vemto-recovery-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string log() {
        std::ifstream in(root_ / "Vemto" / "diagnostics" / "webview-startup.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path root_;
};

TEST_F(StartupRecovery, ReadyOnceAndTheTimeOutAfterReadyDoesNothing) {
    Fixture f;
    f.flags->ui_ready = true;
    f.handler.on_event(app_event::UiReady{});
    f.handler.on_event(app_event::UiReady{});
    f.handler.on_event(app_event::StartupTimeout{});
    EXPECT_TRUE(f.ui.calls.empty());
    std::string text = log();
    EXPECT_NE(text.find(" main UI ready after first paint\n"), std::string::npos);
    EXPECT_EQ(text.find("ready", text.find("ready") + 1), std::string::npos);  // written once
}

TEST_F(StartupRecovery, TheTimeOutOffersThePortalOnceOnly) {
    Fixture f;
    f.handler.on_event(app_event::StartupTimeout{});
    EXPECT_EQ(f.ui.calls,
              (std::vector<std::string>{"title Vemto \u2014 startup recovery", "portal"}));
    EXPECT_NE(log().find("main UI startup timed out; offering browser portal"), std::string::npos);

    Fixture g;  // the watchdog claimed the offer first
    ASSERT_TRUE(g.flags->claim_portal());
    g.handler.on_event(app_event::StartupTimeout{});
    EXPECT_TRUE(g.ui.calls.empty());
}

TEST(StartupLog, EntriesAreCleanedToOneLineOf512Characters) {
    EXPECT_EQ(clean_startup_log_text("a\nb\r\tc\x7f"
                                     "d\xc2\x85"
                                     "e"),
              "a b  c d e");
    std::string long_text;
    for (int i = 0; i < 600; ++i) long_text += "é";
    std::string cleaned = clean_startup_log_text(long_text);
    EXPECT_EQ(cleaned.size(), 512u * 2);
    EXPECT_EQ(clean_startup_log_text("\xc2\xa0ok"), "\xc2\xa0ok");  // U+00A0 is no control
}

TEST(StartupLog, UnixMillis) {
    using namespace std::chrono;
    EXPECT_EQ(unix_millis_since(system_clock::time_point(milliseconds(1234) + microseconds(999))),
              1234u);
    EXPECT_EQ(unix_millis_since(system_clock::time_point(-seconds(5))), 0u);
}

}  // namespace
}  // namespace vemto
