// The self-update check against the stand-in service's "/downloads/" answers: the hostile cases
// in this process (each must leave nothing staged and nothing started), and the whole road from
// the agent's line to the installer through the update host.
#include "services/update_check.hpp"

// The answers below name only the fields that differ from a plain 200.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/process.hpp"
#include "service/service.hpp"
#include "services/mayday_run.hpp"
#include "support/update_signer.hpp"

namespace vemto {
namespace {
namespace fs = std::filesystem;
using zr::testing::DownloadAnswer;
using namespace vemto::testing;
using namespace std::chrono_literals;

const std::string INSTALLER = "/downloads/Vemto-Setup.exe";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SwitchableRun : public MaydayRun {
  public:
    std::atomic<int> running_from_call{-1};  // -1: never running
    std::atomic<int> calls{0};
    bool child_is_running() override {
        int n = calls++;
        int from = running_from_call;
        return from >= 0 && n >= from;
    }
};

class UpdateCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vemto-update-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        staging_ = root_ / "data" / "Vemto";
        marker_ = root_ / "installer-ran";
        record_ = root_ / "installer.jsonl";
        ::setenv("VEMTO_TEST_INSTALLER_MARKER", marker_.c_str(), 1);
        ::setenv("VEMTO_TEST_INSTALLER_RECORD", record_.c_str(), 1);
        auto s = zr::testing::TestService::start();
        ASSERT_TRUE(s);
        service_ = std::move(*s);
        origin_ = service_->http_url();
        installer_ = read_file(VEMTO_TEST_INSTALLER_BIN);
        ASSERT_GT(installer_.size(), 1000u);
    }
    void TearDown() override {
        service_.reset();
        // A started installer runs detached from the check and may still be writing its record
        // while the folder is removed: try again until it has ended.
        std::error_code ec;
        for (int i = 0; i < 100 && (fs::remove_all(root_, ec), ec); ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(ec) << ec.message();
    }

    static nlohmann::json win(std::uint64_t build, const std::string& url,
                              const nlohmann::json& sha) {
        return {{"win", {{"build", build}, {"url", url}, {"sha256", sha}, {"version", "0.15.0"}}}};
    }
    void publish_envelope(const std::string& text, DownloadAnswer a = {}) {
        a.body = text;
        service_->downloads().set("/downloads/latest-envelope.json", std::move(a));
    }
    void publish(const std::string& installer_body, DownloadAnswer a = {}) {
        publish_envelope(
            signed_envelope(win(APP_BUILD + 1, INSTALLER, sha256_hex(installer_body)).dump()));
        a.body = installer_body;
        service_->downloads().set(INSTALLER, std::move(a));
    }

    std::string check(std::chrono::milliseconds stall = 60s) {
        UpdateCheckSetup s;
        s.origin = origin_;
        s.key = *update_signing_key();
        s.staging_dir = staging_;
        s.mayday = &mayday_;
        s.stall_limit = stall;
        s.finish = [this] { started_ = true; };
        return run_update_check(s);
    }
    std::vector<std::string> staged() {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(staging_, ec))
            if (e.path().filename() != "update.lock") names.push_back(e.path().filename());
        return names;
    }
    bool installer_requested() {
        for (const auto& r : service_->downloads().requests())
            if (r == INSTALLER) return true;
        return false;
    }
    // The installer is not waited for by the check; its record is the sign that it ran.
    bool wait_for_record(std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (fs::exists(marker_) && !read_file(record_).empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    fs::path root_, staging_, marker_, record_;
    std::unique_ptr<zr::testing::TestService> service_;
    std::string origin_, installer_;
    SwitchableRun mayday_;
    bool started_ = false;
};

TEST_F(UpdateCheck, SignedReleaseIsStagedAndStartedFromItsDescriptor) {
    publish(installer_);
    EXPECT_EQ(check(), "the installer was started");
    EXPECT_TRUE(started_);
    ASSERT_TRUE(wait_for_record());
    auto rec = nlohmann::json::parse(read_file(record_));
    EXPECT_EQ(rec["args"],
              nlohmann::json::array({"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
    EXPECT_TRUE(rec["own_session"].get<bool>());
    EXPECT_EQ(rec["null_stdio"], nlohmann::json::array({true, true, true}));
    EXPECT_EQ(rec["extra_fds"], 0);
    auto names = staged();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("Vemto-Setup-" + std::to_string(APP_BUILD + 1) + "-"));
    EXPECT_EQ(rec["argv0"], (staging_ / names[0]).string());
    struct stat st {};
    ASSERT_EQ(::stat(staging_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((staging_ / names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(staging_ / names[0]), installer_);
}

TEST_F(UpdateCheck, HostileAnswersStartNothingAndLeaveNothing) {
    using L = DownloadAnswer::Length;
    const std::string env_size = "the update envelope has an unsafe size; refusing it";
    const std::string inst_size = "the published Windows installer has an unsafe size; refusing it";
    auto ok_env = [&](const std::string& body) {
        return signed_envelope(win(APP_BUILD + 1, INSTALLER, sha256_hex(body)).dump());
    };
    auto other_key = other_ed25519_key();
    struct Case {
        std::string what;
        std::function<void()> set_up;
        std::string sentence;  // exact, or the start of it when it ends in '*'
    };
    std::vector<Case> cases = {
        {"envelope declares 0",
         [&] { publish_envelope(ok_env(installer_), {.length = L::Given, .given_length = 0}); },
         env_size},
        {"envelope declares 1,048,577",
         [&] {
             publish_envelope(ok_env(installer_), {.length = L::Given, .given_length = 1048577});
         },
         env_size},
        {"envelope body over the limit, no length",
         [&] { publish_envelope("", {.pad_to = 1048577, .length = L::Absent}); }, env_size},
        {"envelope body over the limit, length not a number",
         [&] { publish_envelope("", {.pad_to = 2000000, .length = L::NotANumber}); }, env_size},
        {"envelope empty, no length", [&] { publish_envelope("", {.length = L::Absent}); },
         env_size},
        {"envelope missing", [] {},
         "couldn't read the update envelope: the server answered with status 404"},
        {"envelope cut short", [&] { publish_envelope(ok_env(installer_), {.cut_after = 20}); },
         "the update envelope was cut short: *"},
        {"envelope redirected",
         [&] { publish_envelope("", {.status = 302, .location = "/downloads/elsewhere.json"}); },
         env_size},
        {"schema 3", [&] { publish_envelope(envelope_text("e30", "", false, "3")); },
         "unsupported update-envelope format"},
        {"schema \"2\"", [&] { publish_envelope(envelope_text("e30", "", false, "\"2\"")); },
         "the update envelope was unreadable: *"},
        {"schema 2.0", [&] { publish_envelope(envelope_text("e30", "", true, "2.0")); },
         "the update envelope was unreadable: *"},
        {"payload with blanks", [&] { publish_envelope(envelope_text("e3 0=", "")); },
         "the signed update payload is malformed; refusing to run it"},
        {"URL-safe signature", [&] { publish_envelope(envelope_text("e30", "ab-_")); },
         "the update signature is malformed; refusing to run it"},
        {"another key",
         [&] {
             publish_envelope(signed_envelope(
                 win(APP_BUILD + 1, INSTALLER, sha256_hex(installer_)).dump(), other_key));
         },
         "this update was not signed by Vemto; refusing to run it"},
        {"old build",
         [&] {
             publish_envelope(signed_envelope(
                 win(APP_BUILD, INSTALLER, sha256_hex(installer_)).dump(), nullptr, true));
         },
         "refusing update 0.15.0 build 202608082011: this PC already has build 202608082011 or "
         "newer"},
        {"no checksum",
         [&] { publish_envelope(signed_envelope(win(APP_BUILD + 1, "/x.exe", nullptr).dump())); },
         "the manifest has no checksum for the Windows build; refusing to run it"},
        {"URL outside /downloads/",
         [&] {
             publish_envelope(signed_envelope(
                 win(APP_BUILD + 1, "/downloads/%2e%2e/x.exe", sha256_hex(installer_)).dump()));
         },
         "the Windows artifact is outside the trusted update origin; refusing it"},
        {"installer redirected",
         [&] {
             publish(installer_, {.status = 302,
                                  .length = L::Given,
                                  .given_length = 0,
                                  .location = "/downloads/real.exe"});
         },
         inst_size},
        {"installer declares 512 MiB + 1",
         [&] { publish(installer_, {.length = L::Given, .given_length = INSTALLER_LIMIT + 1}); },
         inst_size},
        {"installer missing", [&] { publish_envelope(ok_env(installer_)); },
         "couldn't download the update: the server answered with status 404"},
        {"installer declares less than it sends",
         [&] { publish(installer_, {.length = L::Given, .given_length = 100}); },
         "the download does not match the published checksum (expected " + sha256_hex(installer_) +
             ", got " + sha256_hex(installer_.substr(0, 100)) + ") — not running it"},
        {"installer declares more than it sends",
         [&] { publish(installer_, {.length = L::Given, .given_length = installer_.size() + 1}); },
         "the download was cut short: the connection closed after *"},
        {"installer truncated", [&] { publish(installer_, {.cut_after = 5000}); },
         "the download was cut short: *"},
        {"installer empty", [&] { publish("", {.length = L::Absent}); },
         "the update download was empty"},
        {"installer grows past 512 MiB",
         [&] { publish(installer_, {.pad_to = INSTALLER_LIMIT + 70000, .length = L::Absent}); },
         "the Windows installer exceeded the safe download limit"},
        {"installer differs",
         [&] {
             publish(installer_);
             service_->downloads().set(INSTALLER, {.body = installer_ + "x"});
         },
         "the download does not match the published checksum (expected " + sha256_hex(installer_) +
             ", got " + sha256_hex(installer_ + "x") + ") — not running it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service_->downloads().clear();
        c.set_up();
        auto got = check();
        if (c.sentence.ends_with('*'))
            EXPECT_TRUE(got.starts_with(c.sentence.substr(0, c.sentence.size() - 1))) << got;
        else
            EXPECT_EQ(got, c.sentence);
        EXPECT_FALSE(started_);
        EXPECT_FALSE(fs::exists(marker_));
        EXPECT_TRUE(staged().empty());
        if (c.what.ends_with("redirected")) {
            for (const auto& r : service_->downloads().requests())
                EXPECT_FALSE(r == "/downloads/elsewhere.json" || r == "/downloads/real.exe");
        }
    }
}

TEST_F(UpdateCheck, NotElfFailsTheStartAndLeavesTheFile) {
    publish("#!/bin/sh\ntouch " + marker_.string() + "\n");
    EXPECT_EQ(check(), "couldn't start the installer: not an ELF executable");
    EXPECT_FALSE(started_);
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_EQ(staged().size(), 1u);
    // The next check that reaches staging sweeps it; other names stay.
    std::ofstream(staging_ / "vemto-setup-1-2.exe") << "x";
    std::ofstream(staging_ / "Vemto-Setup-1-2.exe.keep") << "x";
    publish(installer_, {.cut_after = 10});
    EXPECT_TRUE(check().starts_with("the download was cut short: "));
    auto names = staged();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Vemto-Setup-1-2.exe.keep", "vemto-setup-1-2.exe"}));
}

TEST_F(UpdateCheck, StalledTransfersEndWithTheirStepsSentence) {
    publish_envelope("", {.stall_before_headers = true});
    EXPECT_TRUE(check(300ms).starts_with("couldn't read the update envelope: no data received"));
    publish(installer_, {.stall_after = 100});
    auto got = check(300ms);
    EXPECT_TRUE(got.starts_with("the download was cut short: no data received")) << got;
    EXPECT_TRUE(staged().empty());
}

TEST_F(UpdateCheck, QuickSupportHoldsTheUpdateOff) {
    publish(installer_);
    mayday_.running_from_call = 0;
    EXPECT_EQ(check(), "Quick Support is running; not updating now");
    EXPECT_FALSE(installer_requested());
    // A run that starts during the download stops it just before the start.
    mayday_.calls = 0;
    mayday_.running_from_call = 1;
    EXPECT_EQ(check(), "Quick Support is running; not updating now");
    EXPECT_TRUE(installer_requested());
    EXPECT_FALSE(started_);
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_TRUE(staged().empty());
}

TEST_F(UpdateCheck, SecondCheckAtOnceIsRefused) {
    publish(installer_, {.stall_after = 1000});
    auto first = std::async(std::launch::async, [&] { return check(1500ms); });
    // The first holds the lock once its file is staged.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (staged().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(staged().size(), 1u);
    EXPECT_EQ(check(), "another update check is running");
    EXPECT_EQ(staged().size(), 1u);  // not swept by the refused one
    EXPECT_TRUE(first.get().starts_with("the download was cut short: "));
    EXPECT_TRUE(staged().empty());
}

TEST_F(UpdateCheck, ExactLimitsPass) {
    // An envelope of exactly 1 MiB is read and parsed (white space pads it).
    auto env = signed_envelope(win(APP_BUILD + 1, INSTALLER, sha256_hex(installer_)).dump());
    env.append(ENVELOPE_LIMIT - env.size(), ' ');
    publish_envelope(env);
    service_->downloads().set(INSTALLER, {.body = installer_});
    EXPECT_EQ(check(), "the installer was started");
}

// The host plays the app: the fake agent's line reaches the watcher, the check runs, the
// installer starts and the process ends with status 0 about 400 ms later.
class UpdateHost : public UpdateCheck {
  protected:
    struct Run {
        int status;
        std::string err;
        std::int64_t ended_ns;
    };
    Run run_host() {
        SpawnOptions o;
        o.program = VEMTO_UPDATE_HOST_BIN;
        o.args = {VEMTO_FAKE_AGENT_BIN};
        o.env = {{"VEMTO_TEST_ORIGIN", origin_},
                 {"XDG_DATA_HOME", (root_ / "data").string()},
                 {"FAKE_AGENT_SCRIPT", "print ZR_UPDATE_NOW\nexit 0"}};
        o.err = Stdio::Pipe;
        auto child = spawn_process(o);
        EXPECT_TRUE(child);
        if (!child) return {-1, "", 0};
        int fd = child->take_stderr();
        std::string err;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) err.append(buf, n);
        ::close(fd);
        int status = child->wait();
        auto now = std::chrono::system_clock::now().time_since_epoch();
        return {status, err, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()};
    }
};

TEST_F(UpdateHost, AgentLineToInstallerThenTheAppEndsWithZero) {
    publish(installer_);
    auto r = run_host();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(wait_for_record());
    auto rec = nlohmann::json::parse(read_file(record_));
    EXPECT_EQ(rec["args"],
              nlohmann::json::array({"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
    auto after_start_ms = (r.ended_ns - rec["at_ns"].get<std::int64_t>()) / 1'000'000;
    EXPECT_GE(after_start_ms, 350);
    EXPECT_LT(after_start_ms, 5000);
    std::printf("app ended %lld ms after the installer started\n",
                static_cast<long long>(after_start_ms));
}

TEST_F(UpdateHost, RefusalIsOneLineAndTheAppGoesOn) {
    publish_envelope(signed_envelope(win(APP_BUILD + 1, INSTALLER, std::string(63, 'a')).dump()));
    auto r = run_host();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "Vemto: update failed: the manifest has no checksum for the Windows build; refusing "
              "to run it\nhost: still running\n");
    EXPECT_FALSE(fs::exists(marker_));
}

}  // namespace
}  // namespace vemto
