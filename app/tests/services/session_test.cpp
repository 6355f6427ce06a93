#include "services/session.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/credential_store.hpp"

namespace vemto {
namespace {
namespace fs = std::filesystem;

// A fresh APPDATA for each test; the credential store is a 0600 file in it.
class SessionFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vemto-session-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("APPDATA", root_.c_str(), 1);
        store_path_ = root_ / "store";
        store_ = make_file_store(store_path_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_, store_path_;
    std::unique_ptr<CredentialStore> store_;
};

TEST_F(SessionFiles, ATokenInAppJsonMovesToTheStoreAndLeavesTheFile) {
    write(app_json_path(), R"({"email":"a@b.c","machine_name":"desk","token":"tok1"})");
    AppState s = load_session(*store_);
    EXPECT_EQ(s.email, "a@b.c");
    EXPECT_EQ(s.machine_name, "desk");
    EXPECT_EQ(s.token, "tok1");
    EXPECT_EQ(read(store_path_), "tok1");
    EXPECT_EQ(read(app_json_path()), "{\n  \"email\": \"a@b.c\",\n  \"machine_name\": \"desk\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(store_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SessionFiles, TheStoredTokenWinsOverAppJson) {
    write(store_path_, "stored");
    write(app_json_path(), R"({"email":"a@b.c","machine_name":"desk","token":"old"})");
    EXPECT_EQ(load_session(*store_).token, "stored");
    EXPECT_EQ(read(store_path_), "stored");
    EXPECT_EQ(read(app_json_path()).find("token"), std::string::npos);
}

TEST_F(SessionFiles, AStoreThatRefusesDropsTheToken) {
    ::setenv("VEMTO_TEST_CREDENTIAL_FILE", "refuse", 1);
    auto refusing = make_account_store();
    ::unsetenv("VEMTO_TEST_CREDENTIAL_FILE");
    write(app_json_path(), R"({"email":"a@b.c","machine_name":"desk","token":"tok1"})");
    AppState s = load_session(*refusing);
    EXPECT_EQ(s.token, "");
    EXPECT_EQ(s.email, "a@b.c");
    EXPECT_EQ(read(app_json_path()).find("tok1"), std::string::npos);
}

TEST_F(SessionFiles, UnusableStoredBlobsCountAsAbsent) {
    for (const std::string& blob :
         {std::string(2561, 'x'), std::string("\xff\xfe"), std::string()}) {
        write(store_path_, blob);
        write(app_json_path(), R"({"email":"","machine_name":"","token":"fromfile"})");
        EXPECT_EQ(load_session(*store_).token, "fromfile") << blob.size();
        EXPECT_EQ(read(store_path_), "fromfile");
    }
    write(store_path_, std::string(2560, 'y'));
    EXPECT_EQ(load_session(*store_).token, std::string(2560, 'y'));
}

TEST_F(SessionFiles, StoringRefusesUnsafeSizes) {
    EXPECT_EQ(store_account_session(*store_, "").error(),
              "the account credential has an unsafe size");
    EXPECT_EQ(store_account_session(*store_, std::string(2561, 'x')).error(),
              "the account credential has an unsafe size");
    EXPECT_FALSE(fs::exists(store_path_));
    EXPECT_TRUE(store_account_session(*store_, std::string(2560, 'x')));
}

TEST_F(SessionFiles, AppJsonThatIsNotTheExpectedObjectGivesAnEmptySession) {
    for (const char* text : {R"({"email":"a"})", R"({"email":"a","machine_name":5})",
                             R"({"email":"a","email":"b","machine_name":"m"})",
                             R"({"email":"a","machine_name":"m"} x)", "[]", "",
                             R"({"email":"a","machine_name":"m","token":1})"}) {
        write(app_json_path(), text);
        AppState s = load_session(*store_);
        EXPECT_EQ(s.email, "") << text;
        EXPECT_EQ(read(app_json_path()), "{\n  \"email\": \"\",\n  \"machine_name\": \"\"\n}");
    }
    fs::remove(app_json_path());
    EXPECT_EQ(load_session(*store_).email, "");
    EXPECT_TRUE(fs::exists(app_json_path()));
}

TEST_F(SessionFiles, TheAgentIdentityNeedsADeviceId) {
    struct {
        const char* agent_json;
        std::optional<std::string> identity;
    } cases[] = {
        {R"({"signaling_url":"wss://x/ws","device_id":"d1","key":"k","name":"desk"})", "desk"},
        {R"({"device_id":"d1"})", "This PC"},
        {R"({"device_id":"d1","name":""})", ""},
        {R"({"device_id":"","name":"desk"})", std::nullopt},
        {R"({"device_id":5,"name":"desk"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        write(agent_json_path(), c.agent_json);
        EXPECT_EQ(read_agent_identity(), c.identity) << c.agent_json;
    }
    fs::remove(agent_json_path());
    EXPECT_EQ(read_agent_identity(), std::nullopt);
}

}  // namespace
}  // namespace vemto
