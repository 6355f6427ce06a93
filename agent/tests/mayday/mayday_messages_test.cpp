#include "mayday/mayday_messages.hpp"

#include <gtest/gtest.h>

namespace zr::mayday {
namespace {

const std::string TOKEN = std::string(42, 'a') + "w";  // 43 characters, valid last one
const std::string TOKEN2 = std::string(42, 'Z') + "0";
const std::string UUID4 = "123e4567-e89b-42d3-a456-426614174000";
const std::string PREFIX = "https://host:8443/connect/qr#v=1&t=";
constexpr uint64_t NOW = 1'700'000'000'000;

TEST(MaydayChecks, Access) {
    using V = std::vector<std::string>;
    EXPECT_EQ(*parse_access(V{"mayday", "--access", "view"}), Access::view);
    EXPECT_EQ(*parse_access(V{"--access", "control", "--access", "view"}), Access::control);
    EXPECT_EQ(parse_access(V{"--access", "View"}).error().text(),
              "--access must be exactly 'view' or 'control'");
    EXPECT_EQ(parse_access(V{"mayday", "--access"}).error().text(),
              "MAYDAY requires --access view|control");
    EXPECT_EQ(parse_access(V{"mayday"}).error().text(), "MAYDAY requires --access view|control");
}

TEST(MaydayChecks, JoinLink) {
    EXPECT_EQ(qr_join_link("ws://host:8080/ws"), "http://host:8080/connect/qr#v=1&t=");
    EXPECT_EQ(qr_join_link("wss://host:8443/ws?x=1#f"), PREFIX);
    for (const char* bad : {"wss://user@host/ws", "https://host/ws", "WSS://host/ws", "wss:///ws",
                            "wss://", "wss:host/ws", "ws://ho st/ws", "", "://x"})
        EXPECT_FALSE(qr_join_link(bad)) << bad;
}

TEST(MaydayChecks, TextForms) {
    struct Case {
        bool (*check)(std::string_view);
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {is_six_digit_code, "012345", true},
        {is_six_digit_code, "01234", false},
        {is_six_digit_code, "0123456", false},
        {is_six_digit_code, "01234a", false},
        {is_valid_token, TOKEN, true},
        {is_valid_token, std::string(42, '-') + "_" + "", false},  // 43 with "_" last
        {is_valid_token, std::string(42, 'a'), false},
        {is_valid_token, std::string(42, 'a') + "B", false},
        {is_valid_token, std::string(41, 'a') + "+8", false},
        {is_mayday_id, "mayday-" + UUID4, true},
        {is_mayday_id, "mayday-123E4567-E89B-42D3-A456-426614174000", false},
        {is_mayday_id, "mayday-123e4567e89b42d3a456426614174000", false},
        {is_mayday_id, UUID4, false},
        {is_uuid_v4, UUID4, true},
        {is_uuid_v4, "123E4567-E89B-42D3-A456-426614174000", true},
        {is_uuid_v4, "{" + UUID4 + "}", false},
        {is_uuid_v4, "urn:uuid:" + UUID4, false},
        {is_uuid_v4, "123e4567-e89b-12d3-a456-426614174000", false},
        {is_uuid_v4, "123e4567e89b42d3a456426614174000", false},
    };
    for (auto& c : cases) EXPECT_EQ(c.check(c.text), c.ok) << c.text;
}

TEST(MaydayChecks, Scopes) {
    using O = std::optional<json>;
    EXPECT_TRUE(parse_scopes(O(json::array({"view"}))));
    EXPECT_TRUE(parse_scopes(O(json::array({"view", "control"}))));
    for (json bad : {json::array({"control", "view"}), json::array({"view", "view"}),
                     json::array({"View"}), json::array(), json::array({"view", 1}), json("view"),
                     json(nullptr), json::array({"view", "control", "files"})})
        EXPECT_FALSE(parse_scopes(O(bad))) << bad;
    EXPECT_FALSE(parse_scopes(std::nullopt));

    json v = json::array({"view"}), vc = json::array({"view", "control"});
    EXPECT_TRUE(scopes_match_access(vc, Access::control));
    EXPECT_FALSE(scopes_match_access(v, Access::control));
    EXPECT_TRUE(same_scopes(vc, vc, Access::control));
    EXPECT_FALSE(same_scopes(vc, vc, Access::view));
    EXPECT_FALSE(same_scopes(v, vc, Access::control));
    EXPECT_TRUE(same_scopes(v, v, Access::view));
    EXPECT_FALSE(same_scopes(std::nullopt, v, Access::view));
}

TEST(MaydayChecks, Registration) {
    MaydayResume resume{"123456", TOKEN, TOKEN2};
    json fresh = build_mayday_registration({}, Access::control);
    EXPECT_EQ(fresh["t"], "register");
    EXPECT_EQ(fresh["role"], "agent-mayday");
    EXPECT_EQ(fresh["name"], "MAYDAY Windows PC");
    EXPECT_EQ(fresh["protocol"], 4);
    EXPECT_EQ(fresh["scopes"], json::array({"view", "control"}));
    EXPECT_TRUE(fresh["features"].is_object());
    EXPECT_FALSE(fresh.contains("code"));
    json resumed = build_mayday_registration(resume, Access::view);
    EXPECT_EQ(resumed["code"], "123456");
    EXPECT_EQ(resumed["scanToken"], TOKEN);
    EXPECT_EQ(resumed["resumeToken"], TOKEN2);
    EXPECT_EQ(resumed["scopes"], json::array({"view"}));
    for (MaydayResume bad : {MaydayResume{"12345", TOKEN, TOKEN2},
                             MaydayResume{"123456", std::string(42, 'a'), TOKEN2},
                             MaydayResume{"123456", TOKEN, std::string(42, 'a') + "B"}}) {
        json r = build_mayday_registration(bad, Access::view);
        EXPECT_FALSE(r.contains("code") || r.contains("scanToken") || r.contains("resumeToken"));
    }
}

ServerMsg registered(const std::function<void(json&)>& edit = nullptr) {
    json j = {{"t", "registered"},
              {"deviceId", "mayday-" + UUID4},
              {"code", "654321"},
              {"scanToken", TOKEN},
              {"resumeToken", TOKEN2},
              {"expiresAt", NOW + 60000},
              {"joinUrl", PREFIX + TOKEN},
              {"scopes", json::array({"view", "control"})},
              {"protocol", 4},
              {"requireApproval", true}};
    if (edit) edit(j);
    return parse_server_message(j);
}

TEST(MaydayChecks, RegisteredReplyFailsClosed) {
    auto ok = validate_mayday_registration(registered(), NOW, PREFIX, Access::control);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->code, "654321");
    EXPECT_EQ(ok->join_url, PREFIX + TOKEN);
    EXPECT_EQ(ok->scopes, (ScopeList{"view", "control"}));
    EXPECT_EQ(ok->expires_at, NOW + 60000);

    std::vector<std::pair<const char*, std::function<void(json&)>>> bad = {
        {"expires now", [](json& j) { j["expiresAt"] = NOW; }},
        {"protocol 5", [](json& j) { j["protocol"] = 5; }},
        {"scopes reversed",
         [](json& j) {
             j["scopes"] = json::array({"control", "view"});
         }},
        {"scopes of the other access", [](json& j) { j["scopes"] = json::array({"view"}); }},
        {"upper-case id",
         [](json& j) { j["deviceId"] = "mayday-123E4567-E89B-42D3-A456-426614174000"; }},
        {"join link with a slash", [](json& j) { j["joinUrl"] = (PREFIX + TOKEN).append("/"); }},
        {"join link of another token", [](json& j) { j["joinUrl"] = PREFIX + TOKEN2; }},
        {"five-digit code", [](json& j) { j["code"] = "12345"; }},
        {"bad scan token", [](json& j) { j["scanToken"] = std::string(42, 'a').append("B"); }},
        {"bad resume token", [](json& j) { j["resumeToken"] = "x"; }},
        {"no protocol", [](json& j) { j.erase("protocol"); }},
        {"no device id", [](json& j) { j.erase("deviceId"); }},
    };
    for (auto& [why, edit] : bad)
        EXPECT_FALSE(validate_mayday_registration(registered(edit), NOW, PREFIX, Access::control))
            << why;
    EXPECT_FALSE(validate_mayday_registration(parse_server_message(json{{"t", "prefs"}}), NOW,
                                              PREFIX, Access::control));
}

TEST(MaydayChecks, ApprovalRequest) {
    json v = json::array({"view"}), vc = json::array({"view", "control"});
    const uint64_t invite = NOW + 60000;
    auto check = [&](const std::string& id, const std::string& nonce, const std::string& email,
                     const json& scopes, std::optional<uint64_t> exp, Access a) {
        return validate_approval_request(id, nonce, email, true, scopes, exp, NOW, invite, a)
            .has_value();
    };
    EXPECT_TRUE(check(UUID4, TOKEN, "h@x.org", v, NOW + 1000, Access::view));
    EXPECT_FALSE(check(UUID4, TOKEN, "h@x.org", vc, NOW + 1000, Access::view));
    EXPECT_TRUE(check(UUID4, TOKEN, "h@x.org", vc, NOW + 1000, Access::control));
    EXPECT_TRUE(check(UUID4, TOKEN, "h@x.org", vc, invite, Access::control));
    EXPECT_FALSE(check(UUID4, TOKEN, "h@x.org", vc, invite + 1, Access::control));
    EXPECT_FALSE(check(UUID4, TOKEN, "h@x.org", vc, NOW, Access::control));
    EXPECT_FALSE(check(UUID4, TOKEN, "h@x.org", vc, std::nullopt, Access::control));
    EXPECT_FALSE(check(UUID4, TOKEN, "h\t@x.org", v, NOW + 1000, Access::view));
    EXPECT_FALSE(check(UUID4, TOKEN, "", v, NOW + 1000, Access::view));
    EXPECT_FALSE(check(UUID4, TOKEN, std::string(255, 'a'), v, NOW + 1000, Access::view));
    EXPECT_FALSE(check("{" + UUID4 + "}", TOKEN, "h@x.org", v, NOW + 1000, Access::view));
    EXPECT_FALSE(check(UUID4, TOKEN.substr(1), "h@x.org", v, NOW + 1000, Access::view));
}

TEST(MaydayChecks, DecisionLine) {
    auto line = [&](json j) { return to_compact(j); };
    json good = {
        {"requestId", UUID4}, {"approvalNonce", TOKEN}, {"stage", "control"}, {"allow", true}};
    auto d = parse_mayday_decision(line(good));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->stage, ApprovalStage::control);
    EXPECT_TRUE(d->allow);

    std::vector<std::string> bad;
    json extra = good;
    extra["x"] = 1;
    bad.push_back(line(extra));
    json s = good;
    s["allow"] = "true";
    bad.push_back(line(s));
    s = good;
    s["stage"] = "View";
    bad.push_back(line(s));
    s = good;
    s.erase("allow");
    bad.push_back(line(s));
    s = good;
    s["requestId"] = "{" + UUID4 + "}";
    bad.push_back(line(s));
    // A repeated key would otherwise overwrite the first.
    bad.push_back(R"({"requestId":")" + UUID4 + R"(","approvalNonce":")" + TOKEN +
                  R"(","stage":"view","allow":false,"allow":true})");
    bad.push_back(R"({"requestId":")" + UUID4 + R"(","approvalNonce":")" + TOKEN +
                  R"(","stage":"view","stage":"control"})");
    bad.push_back("[1,2,3,4]");
    bad.push_back("not json");
    bad.push_back("");
    // Over 1024 bytes, though valid JSON otherwise.
    std::string padded = line(good);
    padded.insert(1, std::string(1025 - padded.size(), ' '));
    ASSERT_EQ(padded.size(), 1025u);
    bad.push_back(padded);
    for (auto& b : bad) EXPECT_FALSE(parse_mayday_decision(b)) << b;
    padded.erase(1, 1);
    EXPECT_TRUE(parse_mayday_decision(padded));
}

TEST(MaydayChecks, NoLongerActive) {
    auto rv = MaydayControl::revoke;
    EXPECT_TRUE(mentions_no_longer_active("Invite NO LONGER ACTIVE", false, std::nullopt, rv));
    EXPECT_TRUE(mentions_no_longer_active("no longer active", false, rv, std::nullopt));
    EXPECT_TRUE(mentions_no_longer_active("no longer active", true, std::nullopt, std::nullopt));
    EXPECT_FALSE(mentions_no_longer_active("Invite NO LONGER ACTIVE", false, std::nullopt,
                                           MaydayControl::rotate));
    EXPECT_FALSE(mentions_no_longer_active("", true, rv, rv));
    EXPECT_FALSE(mentions_no_longer_active("expired", true, rv, rv));
}

TEST(MaydayChecks, DecisionAndControlMessages) {
    EXPECT_EQ(approval_decision_message(UUID4, TOKEN, false, true)["control"], false);
    EXPECT_EQ(approval_decision_message(UUID4, TOKEN, true, true)["control"], true);
    EXPECT_EQ(to_compact(mayday_control_message(MaydayControl::rotate)),
              R"({"t":"mayday-rotate"})");
    EXPECT_EQ(to_compact(mayday_control_message(MaydayControl::revoke)),
              R"({"t":"mayday-revoke"})");
}

TEST(MaydayChecks, DisplayIndex) {
    std::vector<std::string> ids = {"win-monitor:a", "win-monitor:b"};
    EXPECT_EQ(find_display_index(3, std::nullopt, ids), 3u);
    EXPECT_EQ(find_display_index(0, "win-monitor:b", ids), 1u);
    EXPECT_FALSE(find_display_index(0, "win-monitor#a", ids));
    EXPECT_FALSE(find_display_index(0, "win-monitor:c", ids));
    EXPECT_FALSE(find_display_index(0, std::string(""), ids));
}

}  // namespace
}  // namespace zr::mayday
