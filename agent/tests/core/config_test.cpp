#include "core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "util/base64.hpp"

namespace zr {
namespace {

// A private APPDATA and XDG config folder for each test.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("APPDATA", home.appdata().string());
        env.set("XDG_CONFIG_HOME", home.xdg_config().string());
        env.set("HOME", home.home().string());
    }
    void write(const std::string& text) {
        std::filesystem::create_directories(home.data_dir());
        std::FILE* f = std::fopen((home.data_dir() / "agent.json").c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    test::TestHome home;
    test::EnvGuard env;
};

TEST_F(ConfigFile, ExactBytesOfTheWrittenFile) {
    AgentConfig c{"wss://h/ws", "dev", "K", "B\xc3\xbcro \"A\""};
    EXPECT_EQ(agent_config_text(c),
              "{\n  \"signaling_url\": \"wss://h/ws\",\n  \"device_id\": \"dev\",\n"
              "  \"key\": \"K\",\n  \"name\": \"B\xc3\xbcro \\\"A\\\"\"\n}");
    AgentConfig ctl{"a/b", "\\", "\b\f\n\r\t\x01\x1f", "\x7f"};
    EXPECT_EQ(agent_config_text(ctl),
              "{\n  \"signaling_url\": \"a/b\",\n  \"device_id\": \"\\\\\",\n"
              "  \"key\": \"\\b\\f\\n\\r\\t\\u0001\\u001f\",\n  \"name\": \"\x7f\"\n}");
    auto back = parse_agent_config(agent_config_text(ctl));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, ctl);
}

TEST_F(ConfigFile, SaveProtectsTheKeyAndLoadsItBack) {
    AgentConfig c{"wss://svc/ws", "d-1", "device-secret", "Büro"};
    ASSERT_TRUE(save_agent_config(c));
    auto path = home.data_dir() / "agent.json";
    std::string text = test::read_file(path);
    EXPECT_EQ(text.find("device-secret"), std::string::npos);  // never in the clear
    auto stored = parse_agent_config(text);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(base64_decode(stored->key).has_value());
    EXPECT_EQ(stored->name, "Büro");

    auto loaded = load_agent_config();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, c);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.data_dir()), {}), 1);

    // Another user's (or a lost) protection key: the stored value is taken as it is.
    std::filesystem::remove_all(home.xdg_config() / "zr-agent");
    EXPECT_EQ(load_agent_config()->key, stored->key);
}

TEST_F(ConfigFile, PlainKeyIsAccepted) {
    write(R"({"signaling_url":"u","device_id":"d","key":"plain-key","version":3})");
    auto c = load_agent_config();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->key, "plain-key");
    EXPECT_EQ(c->name, "");
    ASSERT_TRUE(save_agent_config(*c));
    std::string text = test::read_file(home.data_dir() / "agent.json");
    EXPECT_EQ(text.find("version"), std::string::npos);
    EXPECT_EQ(load_agent_config()->key, "plain-key");
}

TEST_F(ConfigFile, ReadingRules) {
    struct Case {
        std::string text;
        std::string error;  // empty: loads
    };
    const std::vector<Case> cases = {
        {" \r\n\t[\"u\",\"d\",\"k\"]\n", ""},
        {R"(["u","d","k","n"])", ""},
        {R"({"name":"n","key":"k","device_id":"d","signaling_url":"u","x":{"y":[1,{}]}})", ""},
        {R"({"signaling_url":"u","device_id":"d","name":"n"})",
         "missing field `key` at line 1 column 48"},
        {"{\"signaling_url\":\"u\",\n\"key\":\"k\",\"key\":\"k\",\"device_id\":\"d\"}",
         "duplicate field `key` at line 2"},
        {R"({"signaling_url":"u","device_id":5,"key":"k"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"signaling_url":"u","device_id":"d","key":"k","name":null})", "invalid type: null"},
        {R"(["u","d"])", "invalid length 2"},
        {R"(["u","d","k","n","x"])", "invalid length"},
        {R"({"signaling_url":"u","device_id":"d","key":"k"} x)", "at line 1 column"},
        {"\xef\xbb\xbf[\"u\",\"d\",\"k\"]", "at line 1 column 1"},
        {"", "at line 1 column"},
        {"\"u\"", "invalid type: string"},
    };
    for (const auto& c : cases) {
        auto r = parse_agent_config(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().text().find(c.error), std::string::npos)
                << c.text << " -> " << r.error().text();
            EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << r.error().text();
        }
    }
}

TEST_F(ConfigFile, UnreadableFiles) {
    auto missing = load_agent_config();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "no agent config at " +
                                          (home.data_dir() / "agent.json").string() +
                                          ": No such file or directory");
    write("[\"u\",\"\xff\",\"k\"]");
    EXPECT_EQ(load_agent_config().error().text(), "no agent config at " +
                                                      (home.data_dir() / "agent.json").string() +
                                                      ": stream did not contain valid UTF-8");
}

TEST_F(ConfigFile, DataFolderRule) {
    struct Case {
        std::optional<std::string> appdata, xdg;
        std::filesystem::path want;
    };
    const std::vector<Case> cases = {
        {"/a", "/x", "/a/Vemto"},
        {"", "/x", "Vemto"},  // set but empty: relative, as the variable says
        {std::nullopt, "/x", "/x/Vemto"},
        {std::nullopt, "relative", home.home() / ".config" / "Vemto"},
        {std::nullopt, std::nullopt, home.home() / ".config" / "Vemto"},
        {"\xff", std::nullopt, home.home() / ".config" / "Vemto"},
    };
    for (const auto& c : cases) {
        test::EnvGuard g;
        g.set("APPDATA", c.appdata);
        g.set("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(config_dir(), c.want);
    }
}

}  // namespace
}  // namespace zr
