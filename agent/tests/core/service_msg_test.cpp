#include "core/service_msg.hpp"

#include <gtest/gtest.h>

namespace zr {
namespace {

ServerMsg parse(const char* text) {
    return parse_server_message(json::parse(text));
}

TEST(ServiceMsg, AnythingUnrecognisedIsOther) {
    for (const char* text :
         {"[]", "5", "\"incoming\"", "{}", R"({"t":5})", R"({"t":"Incoming"})",
          R"({"t":"incoming "})", R"({"t":"peer_gone"})", R"({"t":"rpc-result"})", "null"}) {
        EXPECT_TRUE(parse(text).is<ServerMsg::Other>()) << text;
    }
}

TEST(ServiceMsg, IncomingDefaultsAndTypes) {
    auto bare = parse(R"({"t":"incoming"})");
    const auto* in = bare.get<ServerMsg::Incoming>();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->session, "");
    EXPECT_EQ(in->mode, "full");
    EXPECT_EQ(in->ice_servers, json::array());
    EXPECT_FALSE(in->res || in->monitor || in->monitor_id || in->require_approval ||
                 in->capabilities || in->scopes || in->request_id || in->approval_nonce);

    EXPECT_EQ(parse(R"({"t":"incoming","mode":3})").get<ServerMsg::Incoming>()->mode, "full");
    EXPECT_EQ(parse(R"({"t":"incoming","mode":""})").get<ServerMsg::Incoming>()->mode, "");

    struct Case {
        const char* monitor;
        std::optional<uint64_t> want;
    } cases[] = {{"-1", std::nullopt},
                 {"1.5", std::nullopt},
                 {"2e3", std::nullopt},
                 {"\"2\"", std::nullopt},
                 {"0", 0},
                 {"18446744073709551615", UINT64_MAX}};
    for (const auto& c : cases) {
        auto m = parse_server_message(
            json::parse(std::string(R"({"t":"incoming","monitor":)") + c.monitor + "}"));
        EXPECT_EQ(m.get<ServerMsg::Incoming>()->monitor, c.want) << c.monitor;
    }

    auto caps = parse(R"({"t":"incoming","capabilities":null,"requireApproval":"true"})");
    ASSERT_TRUE(caps.get<ServerMsg::Incoming>()->capabilities.has_value());
    EXPECT_TRUE(caps.get<ServerMsg::Incoming>()->capabilities->is_null());
    EXPECT_FALSE(caps.get<ServerMsg::Incoming>()->require_approval);
}

TEST(ServiceMsg, FieldsOfTheOtherTypes) {
    EXPECT_FALSE(parse(R"({"t":"prefs"})").get<ServerMsg::Prefs>()->require_approval);
    EXPECT_FALSE(parse(R"({"t":"prefs","requireApproval":"true"})")
                     .get<ServerMsg::Prefs>()
                     ->require_approval);
    EXPECT_EQ(
        parse(R"({"t":"prefs","requireApproval":false})").get<ServerMsg::Prefs>()->require_approval,
        false);

    EXPECT_TRUE(parse(R"({"t":"signal"})").get<ServerMsg::Signal>()->data.is_null());
    EXPECT_EQ(parse(R"({"t":"signal","session":"s","data":"x"})").get<ServerMsg::Signal>()->data,
              "x");

    auto req = parse(R"({"t":"mayday-approval-request","helper":"h","requestId":"r"})");
    EXPECT_EQ(req.get<ServerMsg::MaydayApprovalRequest>()->helper_email, "");
    EXPECT_FALSE(req.get<ServerMsg::MaydayApprovalRequest>()->helper_verified);
    EXPECT_TRUE(req.get<ServerMsg::MaydayApprovalRequest>()->scopes.is_null());
    auto req2 = parse(
        R"({"t":"mayday-approval-request","helper":{"email":"a@b","verified":true},"expiresAt":9})");
    EXPECT_EQ(req2.get<ServerMsg::MaydayApprovalRequest>()->helper_email, "a@b");
    EXPECT_TRUE(req2.get<ServerMsg::MaydayApprovalRequest>()->helper_verified);
    EXPECT_EQ(req2.get<ServerMsg::MaydayApprovalRequest>()->expires_at, 9u);

    EXPECT_EQ(parse(R"({"t":"registered","protocol":4})").get<ServerMsg::Registered>()->protocol,
              4u);
    EXPECT_FALSE(
        parse(R"({"t":"registered","protocol":"4"})").get<ServerMsg::Registered>()->protocol);

    auto rpc_msg = parse(R"({"t":"rpc","id":"7","op":"ls"})");
    auto rpc = rpc_msg.get<ServerMsg::Rpc>();
    EXPECT_EQ(rpc->id, "7");
    EXPECT_EQ(rpc->op, "ls");
    EXPECT_TRUE(rpc->args.is_null());

    auto power = parse(R"({"t":"power","action":"lock","idempotencyKey":""})");
    EXPECT_EQ(power.get<ServerMsg::Power>()->idempotency_key, "");  // empty counts as present
    EXPECT_FALSE(power.get<ServerMsg::Power>()->idempotency_namespace);

    auto err = parse(R"({"t":"error","message":"bad device key","retryAfter":3,"inviteActive":1})");
    EXPECT_EQ(err.get<ServerMsg::Error>()->message, "bad device key");
    EXPECT_EQ(err.get<ServerMsg::Error>()->retry_after, 3u);
    EXPECT_FALSE(err.get<ServerMsg::Error>()->invite_active);

    EXPECT_TRUE(parse(R"({"t":"mayday-revoked","x":1})").is<ServerMsg::MaydayRevoked>());
    EXPECT_TRUE(parse(R"({"t":"update"})").is<ServerMsg::Update>());
    EXPECT_EQ(
        parse(R"({"t":"peer-gone","session":"s","reason":"r"})").get<ServerMsg::PeerGone>()->reason,
        "r");
    EXPECT_EQ(parse(R"({"t":"mayday-approval-cancelled","reason":7})")
                  .get<ServerMsg::MaydayApprovalCancelled>()
                  ->reason,
              "");
}

}  // namespace
}  // namespace zr
