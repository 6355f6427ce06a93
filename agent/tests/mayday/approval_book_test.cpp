#include "mayday/approval_book.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/env_guard.hpp"
#include "util/logging.hpp"

namespace zr::mayday {
namespace {

const std::string TOKEN = std::string(42, 'a') + "w";
const std::string TOKEN2 = std::string(42, 'b') + "Q";
const std::string REQ = "123e4567-e89b-42d3-a456-426614174000";
const std::string REQ2 = "223e4567-e89b-42d3-a456-426614174000";
const std::string SESSION = "9b2f4c1e-1111-4222-8333-444455556666";
constexpr uint64_t NOW = 1'700'000'000'000;
constexpr uint64_t INVITE = NOW + 600'000;

json VC = json::array({"view", "control"});
json V = json::array({"view"});

ServerMsg::MaydayApprovalRequest request(const std::string& id, const std::string& nonce,
                                         json scopes, uint64_t expires = NOW + 60'000) {
    ServerMsg::MaydayApprovalRequest r;
    r.request_id = id;
    r.approval_nonce = nonce;
    r.helper_email = "helper@example.com";
    r.helper_verified = true;
    r.scopes = std::move(scopes);
    r.expires_at = expires;
    return r;
}

ServerMsg::Incoming incoming(const std::string& session, const std::string& id,
                             const std::string& nonce, json scopes) {
    ServerMsg::Incoming m;
    m.session = session;
    m.request_id = id;
    m.approval_nonce = nonce;
    m.capabilities = scopes;
    m.scopes = scopes;
    return m;
}

// Bridge lines printed while `f` runs, as (name, payload) pairs.
template <typename F>
std::vector<std::pair<std::string, json>> lines_of(F f) {
    ::testing::internal::CaptureStdout();
    f();
    log::flush();  // bridge lines leave through the writer thread
    std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::pair<std::string, json>> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        auto sp = l.find(' ');
        lines.emplace_back(l.substr(0, sp),
                           sp == std::string::npos ? json() : json::parse(l.substr(sp + 1)));
    }
    return lines;
}

class ApprovalBookTest : public ::testing::Test {
  protected:
    void SetUp() override { env.set("ZR_UI_BRIDGE", "1"); }
    test::EnvGuard env;
    ApprovalBook book;

    // Request, allow view, (allow or deny control); returns the decisions sent.
    std::vector<std::pair<bool, bool>> approve(Access access, json scopes, bool control_allow) {
        std::vector<std::pair<bool, bool>> sent;
        EXPECT_TRUE(book.on_request(request(REQ, TOKEN, scopes), NOW, INVITE, access));
        auto plan = book.plan_decision({REQ, TOKEN, ApprovalStage::view, true}, NOW, access);
        if (!plan) {
            EXPECT_EQ(book.pending()->stage, ApprovalStage::control);
            plan = book.plan_decision({REQ, TOKEN, ApprovalStage::control, control_allow}, NOW,
                                      access);
        }
        EXPECT_TRUE(plan);
        if (!plan) return sent;
        sent.emplace_back(plan->view, plan->control);
        book.finish_decision(*plan, true);
        return sent;
    }
};

TEST_F(ApprovalBookTest, ControlAccessAsksTwiceAndGrantsWhatWasApproved) {
    auto lines = lines_of([&] { EXPECT_EQ(approve(Access::control, VC, true).size(), 1u); });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, "ZR_MAYDAY_APPROVAL");
    EXPECT_EQ(lines[0].second["stage"], "view");
    EXPECT_EQ(lines[1].second["stage"], "control");
    EXPECT_EQ(to_compact(lines[0].second["helper"]),
              R"({"email":"helper@example.com","verified":true})");
    ASSERT_TRUE(book.approved());
    EXPECT_EQ(book.approved()->scopes, (ScopeList{"view", "control"}));
}

TEST_F(ApprovalBookTest, StagesAndTheirAnswers) {
    struct Case {
        Access access;
        json scopes;
        bool control_allow;
        std::pair<bool, bool> sent;
        ScopeList granted;
    };
    const Case cases[] = {
        {Access::control, VC, true, {true, true}, {"view", "control"}},
        {Access::control, VC, false, {true, false}, {"view"}},  // control refused: still views
        {Access::control, V, true, {true, false}, {"view"}},    // view only asked: one stage
        {Access::view, V, true, {true, false}, {"view"}},
    };
    for (auto& c : cases) {
        book = ApprovalBook{};
        std::vector<std::pair<bool, bool>> sent;
        lines_of([&] { sent = approve(c.access, c.scopes, c.control_allow); });
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.sent);
        ASSERT_TRUE(book.approved());
        EXPECT_EQ(book.approved()->scopes, c.granted);
        EXPECT_FALSE(book.pending());
    }
}

TEST_F(ApprovalBookTest, DeniedAtEachStage) {
    std::optional<DecisionPlan> plan;
    auto lines = lines_of([&] {
        book.on_request(request(REQ, TOKEN, VC), NOW, INVITE, Access::control);
        plan = book.plan_decision({REQ, TOKEN, ApprovalStage::view, false}, NOW, Access::control);
        book.finish_decision(*plan, true);
    });
    EXPECT_EQ(plan->view, false);
    EXPECT_EQ(plan->control, false);
    EXPECT_FALSE(book.pending());
    EXPECT_FALSE(book.approved());
    EXPECT_EQ(lines.back().first, "ZR_MAYDAY_CANCELLED");
    EXPECT_EQ(lines.back().second["code"], "approval-denied");

    // A send that failed keeps the request as it was.
    lines_of([&] {
        book.on_request(request(REQ, TOKEN, V), NOW, INVITE, Access::view);
        plan = book.plan_decision({REQ, TOKEN, ApprovalStage::view, false}, NOW, Access::view);
        book.finish_decision(*plan, false);
    });
    EXPECT_TRUE(book.pending());
}

TEST_F(ApprovalBookTest, ForgedOrStaleDecisionsAreDropped) {
    lines_of([&] { book.on_request(request(REQ, TOKEN, VC), NOW, INVITE, Access::control); });
    const MaydayDecision forged[] = {
        {REQ2, TOKEN, ApprovalStage::view, true},    // wrong request
        {REQ, TOKEN2, ApprovalStage::view, true},    // wrong nonce
        {REQ, TOKEN, ApprovalStage::control, true},  // control before view was allowed
    };
    for (auto& d : forged) EXPECT_FALSE(book.plan_decision(d, NOW, Access::control));
    EXPECT_EQ(book.pending()->stage, ApprovalStage::view);
    EXPECT_FALSE(book.approved());
}

TEST_F(ApprovalBookTest, ExpiredAnswerRefusesAndCancels) {
    std::optional<DecisionPlan> plan;
    auto lines = lines_of([&] {
        book.on_request(request(REQ, TOKEN, V, NOW + 1000), NOW, INVITE, Access::view);
        plan =
            book.plan_decision({REQ, TOKEN, ApprovalStage::view, true}, NOW + 1001, Access::view);
        book.finish_decision(*plan, false);  // sent or not, the request is over
    });
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->kind, DecisionPlan::Kind::expired);
    EXPECT_FALSE(plan->view);
    EXPECT_FALSE(book.pending());
    EXPECT_EQ(lines.back().second["code"], "approval-timeout");
}

TEST_F(ApprovalBookTest, NewerRequestReplacesOlder) {
    auto lines = lines_of([&] {
        book.on_request(request(REQ, TOKEN, V), NOW, INVITE, Access::view);
        book.on_request(request(REQ2, TOKEN2, V), NOW, INVITE, Access::view);
    });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].first, "ZR_MAYDAY_CANCELLED");
    EXPECT_EQ(lines[1].second["code"], "approval-replaced");
    EXPECT_EQ(lines[1].second["requestId"], REQ);
    EXPECT_EQ(lines[2].second["requestId"], REQ2);
    EXPECT_FALSE(book.plan_decision({REQ, TOKEN, ApprovalStage::view, true}, NOW, Access::view));
    // An invalid request changes nothing and prints nothing.
    auto none = lines_of(
        [&] { EXPECT_FALSE(book.on_request(request(REQ, TOKEN, VC), NOW, INVITE, Access::view)); });
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(book.pending()->request_id, REQ2);
}

TEST_F(ApprovalBookTest, ServiceCancellation) {
    lines_of([&] { book.on_request(request(REQ, TOKEN, V), NOW, INVITE, Access::view); });
    auto cancel = [](std::string code, std::string reason, std::optional<std::string> nonce) {
        ServerMsg::MaydayApprovalCancelled c;
        c.request_id = REQ;
        c.approval_nonce = nonce;
        c.code = code;
        c.reason = reason;
        return c;
    };
    auto ignored = lines_of([&] {
        book.on_cancelled(cancel("Helper-left", "x", TOKEN));
        book.on_cancelled(cancel("helper_left", "x", TOKEN));
        book.on_cancelled(cancel("helper-left", "x", TOKEN2));
        book.on_cancelled(cancel("helper-left", "x", std::nullopt));
    });
    EXPECT_TRUE(ignored.empty());
    EXPECT_TRUE(book.pending());
    auto lines = lines_of([&] { book.on_cancelled(cancel("helper-left", "", TOKEN)); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second["reason"], "This help request is no longer active.");
    EXPECT_EQ(lines[0].second["code"], "helper-left");
    EXPECT_FALSE(book.pending());
}

TEST_F(ApprovalBookTest, OneSessionPerApprovalWithExactlyTheApprovedScopes) {
    lines_of([&] { approve(Access::control, VC, false); });  // view only
    // Hostile session requests: each gets nothing and leaves the approval usable.
    const ServerMsg::Incoming hostile[] = {
        incoming(SESSION, REQ, TOKEN, VC),      // more than approved
        incoming(SESSION, REQ2, TOKEN, V),      // wrong request
        incoming(SESSION, REQ, TOKEN2, V),      // wrong nonce
        incoming("not-a-uuid", REQ, TOKEN, V),  // session id not a v4 UUID
        incoming(SESSION, REQ, TOKEN, json::array({"control", "view"})),
    };
    for (auto& m : hostile) EXPECT_FALSE(book.admit(m, NOW, Access::control, false));
    EXPECT_FALSE(book.admit(incoming(SESSION, REQ, TOKEN, V), NOW, Access::control, true));
    auto late = book.approved()->expires_at;
    EXPECT_FALSE(book.admit(incoming(SESSION, REQ, TOKEN, V), late, Access::control, false));

    auto grant = book.admit(incoming(SESSION, REQ, TOKEN, V), NOW, Access::control, false);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->scopes, ScopeList{"view"});
    EXPECT_FALSE(book.admit(incoming(SESSION, REQ, TOKEN, V), NOW, Access::control, false));

    auto lines = lines_of([&] { book.after_dispatch(grant, true); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, "ZR_MAYDAY_ACTIVE");
    EXPECT_EQ(to_compact(lines[0].second),
              R"({"requestId":")" + REQ + R"(","scopes":["view"],"session":")" + SESSION + "\"}");
}

TEST_F(ApprovalBookTest, SessionEndsAndOpenRequestsOnRevokeAndDisconnect) {
    ServerMsg::PeerGone gone{SESSION, std::nullopt};
    auto lines = lines_of([&] {
        approve(Access::view, V, true);
        auto g = book.admit(incoming(SESSION, REQ, TOKEN, V), NOW, Access::view, false);
        book.after_dispatch(g, true);
        book.on_peer_gone(ServerMsg::PeerGone{"other", std::nullopt});
        book.after_dispatch(std::nullopt, false);
        book.on_peer_gone(gone);
        book.after_dispatch(std::nullopt, false);
    });
    ASSERT_EQ(lines.back().first, "ZR_MAYDAY_ENDED");
    EXPECT_EQ(lines.back().second["reason"], "The helper disconnected.");
    EXPECT_EQ(lines.size(), 3u);  // approval, active, ended

    lines = lines_of([&] {
        approve(Access::view, V, true);
        book.on_request(request(REQ2, TOKEN2, V), NOW, INVITE, Access::view);  // replaces it
        book.cancel_on_disconnect();
    });
    EXPECT_EQ(lines.back().second["code"], "host-disconnected");
    EXPECT_EQ(lines.back().second["reason"],
              "The connection changed before this request was approved.");

    lines = lines_of([&] {
        approve(Access::view, V, true);
        book.cancel_on_revoke();
    });
    EXPECT_EQ(lines.back().second["code"], "support-invite-ended");
    EXPECT_FALSE(book.approved());
}

}  // namespace
}  // namespace zr::mayday
