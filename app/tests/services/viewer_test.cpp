#include "services/viewer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/app_main.hpp"

namespace vemto {
namespace {

using nlohmann::json;

TEST(ViewerCredential, AcceptedAndRefusedForms) {
    const std::string five = R"("t1","","r1","k1",1.5e12)";
    struct {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"ticket":"t1","deviceId":"","refreshId":"r1","refreshToken":"k1","refreshExpiresAt":1.5e12})",
         true},
        {R"( {"refreshExpiresAt":2,"refreshToken":"k1","refreshId":"r1","deviceId":"d","ticket":"t1","x":[1]} )",
         true},
        {"[" + five + "]", true},
        {"\n[" + five + "]\t", true},
        {R"({"ticket":"t1","deviceId":"","refreshId":"r1","refreshExpiresAt":1})", false},
        {R"({"ticket":"t1","ticket":"t2","deviceId":"","refreshId":"r1","refreshToken":"k1","refreshExpiresAt":1})",
         false},
        {R"({"ticket":1,"deviceId":"","refreshId":"r1","refreshToken":"k1","refreshExpiresAt":1})",
         false},
        {R"({"ticket":"t","deviceId":"","refreshId":"r1","refreshToken":"k1","refreshExpiresAt":"1"})",
         false},
        {"[" + five + ",1]", false},
        {R"(["t1","","r1","k1"])", false},
        {"[" + five + "] x", false},
        {"", false},
        {"null", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_viewer_credential(c.text).has_value(), c.ok) << c.text;
    auto c = parse_viewer_credential("[" + five + "]");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ticket, "t1");
    EXPECT_EQ(c->refresh_expires_at, 1.5e12);
}

TEST(ViewerCredential, EncodedInFieldOrderAndReadBack) {
    ViewerCredential c{"t\"1", "", "r1", "k1", 1712345678901.25};
    std::string text = encode_viewer_credential(c);
    EXPECT_EQ(
        text,
        R"({"ticket":"t\"1","deviceId":"","refreshId":"r1","refreshToken":"k1","refreshExpiresAt":1712345678901.25})");
    auto back = parse_viewer_credential(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ticket, c.ticket);
    EXPECT_EQ(back->refresh_expires_at, c.refresh_expires_at);
    c.refresh_expires_at = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(encode_viewer_credential(c).ends_with(R"("refreshExpiresAt":null})"));
}

TEST(ViewerWindow, InitScriptStoresOnTheOriginOnly) {
    ViewerCredential c{"tk'</script>", "d1", "r1", "k1", 5};
    std::string s = viewer_init_script("https://vemto.example", c);
    EXPECT_EQ(s,
              "if(location.origin===\"https://vemto.example\"){try{if(!sessionStorage.getItem('zr_"
              "viewer_ticket'))sessionStorage.setItem('zr_viewer_ticket',\"tk'</script>\");if(!"
              "sessionStorage.getItem('zr_viewer_refresh'))sessionStorage.setItem('zr_viewer_"
              "refresh',JSON.stringify({\"deviceId\":\"d1\",\"expiresAt\":5.0,\"id\":\"r1\","
              "\"token\":\"k1\"}));}catch(e){}}");
}

TEST(ViewerWindow, NavigationFilter) {
    const std::string o = "https://vemto.example";
    struct {
        const char* url;
        ViewerNavigation want;
    } cases[] = {
        {"https://vemto.example/viewer.html?target=abc", ViewerNavigation::Allow},
        {"https://VEMTO.example:443/viewer.html", ViewerNavigation::Allow},
        {"https://vemto.example/portal.html", ViewerNavigation::Close},
        {"https://vemto.example/index.html", ViewerNavigation::Close},
        {"https://vemto.example/app/index.html?x#y", ViewerNavigation::Close},
        {"https://vemto.example/index.html.bak", ViewerNavigation::Allow},
        {"https://evil.example/portal.html", ViewerNavigation::Cancel},
        {"http://vemto.example/viewer.html", ViewerNavigation::Cancel},
        {"https://vemto.example:8443/", ViewerNavigation::Cancel},
        {"https://user@vemto.example/", ViewerNavigation::Cancel},
        {"https://a.vemto.example/", ViewerNavigation::Cancel},
        {"about:blank", ViewerNavigation::Cancel},
        {"not a url", ViewerNavigation::Cancel},
    };
    for (const auto& c : cases) EXPECT_EQ(viewer_navigation_filter(c.url, o), c.want) << c.url;
}

TEST(ViewerWindow, ArgumentValuesAreNeverSwitches) {
    using V = std::vector<std::string>;
    struct {
        V args;
        AppMode mode;
        std::string url, title;
    } cases[] = {
        {{"app", "--viewer", "https://x/v", "--title", "Office PC"},
         AppMode::Viewer,
         "https://x/v",
         "Office PC"},
        {{"app", "--viewer", "https://x/v", "--title", "--ui-smoke"},
         AppMode::Viewer,
         "https://x/v",
         "--ui-smoke"},
        {{"app", "--viewer", "--ui-smoke"}, AppMode::Viewer, "--ui-smoke", "Vemto"},
        {{"app", "--viewer", "u", "--title"}, AppMode::Viewer, "u", "Vemto"},
        {{"app", "--viewer"}, AppMode::Viewer, "", "Vemto"},
        {{"app", "--viewer", "u1", "--viewer", "u2", "--title", "a", "--title", "b"},
         AppMode::Viewer,
         "u1",
         "a"},
        {{"app", "--ui-smoke", "--viewer", "u"}, AppMode::Smoke, "u", "Vemto"},
        {{"app", "--title", "--viewer"}, AppMode::Main, "", "--viewer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(select_mode(c.args), c.mode) << c.args.back();
        auto va = viewer_args(c.args);
        EXPECT_EQ(va.url, c.url);
        EXPECT_EQ(va.title, c.title);
    }
}

TEST(TrayMachines, ThisPcLeftOutNamesAndOnlineRead) {
    json list = json::parse(R"([
      {"deviceId":"self","name":"desk","online":true},
      {"deviceId":"a","name":"Office","online":true},
      {"deviceId":"b","online":"true"},
      {"deviceId":"c","name":7,"online":false},
      {"deviceId":5,"name":"bad"},
      "junk"
    ])");
    auto got = parse_tray_machines(list, "self");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].device_id, "a");
    EXPECT_TRUE(got[0].online);
    EXPECT_EQ(got[1].name, "PC");
    EXPECT_FALSE(got[1].online);
    EXPECT_EQ(got[2].name, "PC");
    EXPECT_EQ(parse_tray_machines(list, "").size(), 4u);
    EXPECT_TRUE(parse_tray_machines(json::object(), "").empty());
}

}  // namespace
}  // namespace vemto
