#include "shell/local_ui.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemto {
namespace {

TEST(LocalUi, OnlyTheLocalPageOnTheAppsOwnSchemeIsLocal) {
    struct {
        const char* url;
        bool local;
    } cases[] = {
        {"vemto://localhost/index.html", true},
        {"VEMTO://localhost/index.html", true},
        // Any local process can serve these on port 80.
        {"http://vemto.localhost/index.html", false},
        {"http://vemto.localhost:80/index.html", false},
        {"HTTP://VEMTO.LOCALHOST/index.html", false},
        {"vemto://LOCALHOST/index.html", false},  // an opaque host keeps its case
        {"vemto://localhost/index.html?", false},
        {"vemto://localhost/index.html?a=1", false},
        {"vemto://localhost/index.html#", false},
        {"http://vemto.localhost/index.html#top", false},
        {"vemto://localhost/other.html", false},
        {"vemto://localhost/", false},
        {"vemto://user@localhost/index.html", false},
        {"http://user:pw@vemto.localhost/index.html", false},
        {"http://vemto.localhost:8080/index.html", false},
        {"vemto://localhost:80/index.html", false},
        {"https://vemto.localhost/index.html", false},
        {"http://localhost/index.html", false},
        {"http://127.0.0.1:4000/index.html", false},
        {"vemto://localhost/index.html ", false},
        {"vemto:localhost/index.html", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_ui_url(c.url), c.local) << c.url;
}

TEST(LocalUi, GateRoutesByDocumentAndCommand) {
    const char* local = "vemto://localhost/index.html";
    struct {
        const char* url;
        const char* body;
        GateRoute route;
    } cases[] = {
        {local, R"({"cmd":"uiReady"})", GateRoute::UiReady},
        {local, R"(  {"cmd":"uiReady"} )", GateRoute::UiReady},
        {local, R"({"cmd":"uiReady","id":5})", GateRoute::Request},
        {local, R"({"cmd":"UiReady"})", GateRoute::Request},
        {local, R"({"id":2,"cmd":"respondMayday","allow":true})", GateRoute::Control},
        {local, R"({"id":3,"cmd":"stopMayday"})", GateRoute::Control},
        {local, R"({"cmd":"stopMayday"})", GateRoute::Control},
        {local, R"({"id":4,"cmd":"rotateMayday"})", GateRoute::Request},
        {local, R"({"id":5,"cmd":"maydayStatus"})", GateRoute::Control},
        {local, R"({"id":4,"cmd":["stopMayday"]})", GateRoute::Request},
        {local, "hello", GateRoute::Request},
        {local, R"(["stopMayday"])", GateRoute::Request},
        {"http://vemto.localhost/index.html", R"({"cmd":"uiReady"})", GateRoute::Rejected},
        {"http://vemto.localhost/index.html", R"({"id":1,"cmd":"status"})", GateRoute::Rejected},
        {"http://127.0.0.1:9/index.html", R"({"cmd":"uiReady"})", GateRoute::Rejected},
        {"vemto://localhost/index.html?x", R"({"id":1,"cmd":"status"})", GateRoute::Rejected},
    };
    for (const auto& c : cases)
        EXPECT_EQ(route_ipc_message(c.url, c.body), c.route) << c.url << " " << c.body;
    EXPECT_TRUE(smoke_message_is_ready(local, R"({"cmd":"uiReady"})"));
    EXPECT_FALSE(smoke_message_is_ready("http://127.0.0.1/index.html", R"({"cmd":"uiReady"})"));
    EXPECT_FALSE(smoke_message_is_ready(local, R"({"cmd":"status"})"));
}

TEST(LocalUi, ThePageAndTheRefusal) {
    static const unsigned char page_bytes[] = "<!doctype html>";
    std::span<const unsigned char> page(page_bytes, sizeof page_bytes - 1);

    auto ok = local_ui_response("GET", "vemto://localhost/index.html", page);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body.data(), page.data());  // served from the constant, not a copy
    ASSERT_EQ(ok.headers.size(), 4u);
    EXPECT_EQ(ok.headers[0], (std::pair<std::string_view, std::string_view>{
                                 "content-type", "text/html; charset=utf-8"}));
    EXPECT_EQ(ok.headers[1].first, "cache-control");
    EXPECT_EQ(ok.headers[2],
              (std::pair<std::string_view, std::string_view>{"x-content-type-options", "nosniff"}));
    EXPECT_EQ(ok.headers[3].first, "content-security-policy");
    EXPECT_EQ(ok.headers[3].second.size(), 182u);

    for (auto [method, uri] : {std::pair{"GET", "vemto://localhost/index.html?x=1"},
                               {"GET", "vemto://localhost/index.html#f"},
                               {"GET", "vemto://localhost/"},
                               {"GET", "vemto://localhost/other.html"},
                               {"POST", "vemto://localhost/index.html"},
                               {"HEAD", "vemto://localhost/index.html"}}) {
        auto r = local_ui_response(method, uri, page);
        EXPECT_EQ(r.status, 404) << method << " " << uri;
        ASSERT_EQ(r.headers.size(), 2u);
        EXPECT_EQ(r.headers[0].second, "text/plain; charset=utf-8");
        EXPECT_EQ(r.headers[1].second, "no-store");
        EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "not found");
    }
}

TEST(LocalUi, ThePageCarriesTheServiceOriginEscaped) {
    std::string page = R"(<meta name="vemto-origin" content="VEMTO_SERVICE_ORIGIN"><p>x</p>)";
    std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(page.data()),
                                         page.size());
    EXPECT_EQ(page_with_origin(bytes, "https://vemto.example"),
              R"(<meta name="vemto-origin" content="https://vemto.example"><p>x</p>)");
    EXPECT_EQ(page_with_origin(bytes, "https://a\"<&>"),
              R"(<meta name="vemto-origin" content="https://a&quot;&lt;&amp;&gt;"><p>x</p>)");
}

}  // namespace

}  // namespace vemto
