#include "services/mayday_lines.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/build_settings.hpp"

namespace vemto {

// Failures name the phase and the stage as the page reads them.
void PrintTo(MaydayPhase phase, std::ostream* os) {
    *os << '"' << to_text(phase) << '"';
}
void PrintTo(ApprovalStage stage, std::ostream* os) {
    *os << '"' << to_text(stage) << '"';
}

namespace {

using nlohmann::json;

constexpr std::uint64_t NOW = 1'800'000'000'000;
constexpr std::uint64_t INVITE_EXPIRES = NOW + 600'000;
const std::string TOKEN_A = std::string(42, 'A') + "A";
const std::string TOKEN_B = std::string(42, 'b') + "w";
const std::string NONCE = std::string(42, 'n') + "Q";
const std::string REQ = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string REQ2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string SESSION = "e4eaaaf2-d142-11e1-b3e4-080027620cdd";

std::string link(const std::string& token) {
    return service_origin() + "/connect/qr#v=1&t=" + token;
}

std::string line(const std::string& name, const json& payload) {
    return name + " " + payload.dump();
}

json invite(const std::string& token = TOKEN_A, std::uint64_t expires = INVITE_EXPIRES) {
    return {{"code", "123456"},
            {"expiresAt", expires},
            {"joinUrl", link(token)},
            {"scopes", {"view", "control"}}};
}

json approval(const std::string& stage = "view", const std::string& req = REQ) {
    return {{"approvalNonce", NONCE},
            {"expiresAt", INVITE_EXPIRES},
            {"helper", {{"email", "helper@example.com"}, {"verified", true}}},
            {"requestId", req},
            {"scopes", {"view", "control"}},
            {"stage", stage}};
}

// A run started with control access, generation 3, before any line.
MaydayState started(const std::string& access = "control") {
    MaydayState s;
    s.running = true;
    s.phase = MaydayPhase::starting;
    s.access = access;
    s.generation = 3;
    return s;
}

MaydayState with_invite(const std::string& access = "control") {
    auto s = started(access);
    json inv = invite();
    if (access == "view") inv["scopes"] = {"view"};
    mayday_bridge_line(s, line("ZR_MAYDAY_INVITE", inv), NOW);
    EXPECT_EQ(s.phase, MaydayPhase::ready);
    return s;
}

// What respondMayday leaves behind once viewing was allowed.
void allow_view(MaydayState& s) {
    s.pending_approval.reset();
    s.approval_progress->view_approved = true;
    s.approval_progress->stage =
        s.access == "control" ? ApprovalStage::control : ApprovalStage::active;
}

bool paused(const MaydayState& s) {
    return s.phase == MaydayPhase::error && s.message == PAUSED_INVALID_INVITATION &&
           s.join_url.empty();
}

std::string status_of(const MaydayState& s) {
    return write_mayday_status(clone_mayday_state(s)).dump();
}

TEST(MaydayLines, OnlyExactBridgeFormsChangeAnythingAndOnlyRevokedEndsTheRun) {
    auto base = with_invite();
    for (std::string l : {"ZR_MAYDAY_INVITE", "ZR_MAYDAY_REVOKED ", "ZR_MAYDAY_RECONNECTING x",
                          "  │  Your support code:  123456          │", "", "zr_mayday_revoked",
                          "ZR_MAYDAY_INVITE{}", "ZR_MAYDAY_APPROVALX {}"}) {
        auto s = base;
        EXPECT_FALSE(mayday_bridge_line(s, l, NOW)) << l;
        EXPECT_EQ(status_of(s), status_of(base)) << l;
    }
    MaydayState fresh;
    EXPECT_TRUE(mayday_bridge_line(fresh, "ZR_MAYDAY_REVOKED", NOW));
    EXPECT_EQ(fresh.phase, MaydayPhase::stopped);
    EXPECT_TRUE(fresh.revocation_confirmed);
    auto s = with_invite();
    EXPECT_FALSE(mayday_bridge_line(
        s, line("ZR_MAYDAY_ERROR", {{"inviteActive", false}, {"message", "x"}}), NOW));
}

TEST(MaydayLines, TheStatusBeforeTheFirstRunHasEveryKeyEmpty) {
    EXPECT_EQ(status_of(MaydayState{}),
              R"({"access":"","activeHelper":"","activeHelperVerified":false,"activeScopes":[],)"
              R"("code":"","expiresAt":0,"joinUrl":"","message":"","pendingApproval":null,)"
              R"("phase":"","qrSvg":"","rotating":false,"running":false,"stopping":false})");
}

TEST(MaydayLines, EachPhaseAndStageReachesThePageAsTheTextItComparesWith) {
    const std::pair<MaydayPhase, std::string_view> phases[] = {
        {MaydayPhase::none, ""},
        {MaydayPhase::starting, "starting"},
        {MaydayPhase::ready, "ready"},
        {MaydayPhase::approval_view, "approval-view"},
        {MaydayPhase::approval_control, "approval-control"},
        {MaydayPhase::approved_view, "approved-view"},
        {MaydayPhase::approved_control, "approved-control"},
        {MaydayPhase::active, "active"},
        {MaydayPhase::waiting, "waiting"},
        {MaydayPhase::reconnecting, "reconnecting"},
        {MaydayPhase::rotating, "rotating"},
        {MaydayPhase::stopping, "stopping"},
        {MaydayPhase::stopped, "stopped"},
        {MaydayPhase::error, "error"},
    };
    MaydayState s;
    for (auto [phase, text] : phases) {
        s.phase = phase;
        EXPECT_EQ(write_mayday_status(s)["phase"], text);
    }
    s.pending_approval = PendingApproval{};
    for (auto stage : {ApprovalStage::view, ApprovalStage::control}) {
        s.pending_approval->stage = stage;
        auto text = write_mayday_status(s)["pendingApproval"]["stage"].get<std::string>();
        EXPECT_EQ(text, to_text(stage));
        EXPECT_EQ(asked_stage(text), stage);
    }
    for (auto text : {"active", "View", "", "view "}) EXPECT_FALSE(asked_stage(text)) << text;
}

TEST(MaydayLines, AnInvitationIsShownOnlyWhenEveryRuleHolds) {
    auto raw = [](std::string payload) { return "ZR_MAYDAY_INVITE " + payload; };
    auto with = [](const char* key, json value) {
        json v = invite();
        v[key] = std::move(value);
        return line("ZR_MAYDAY_INVITE", v);
    };
    std::string good = invite().dump();
    struct {
        std::string line;
        bool shown;
    } cases[] = {
        {raw(good), true},
        {raw("  " + good + " \t"), true},
        {with("expiresAt", NOW), false},
        {with("expiresAt", NOW + 1), true},
        {with("code", "12a456"), false},
        {with("code", "12345"), false},
        {with("scopes", {"control", "view"}), false},
        {with("scopes", {"view"}), false},
        {with("joinUrl", link(std::string(42, 'A'))), false},
        {with("joinUrl", link(std::string(42, 'A') + "B")), false},
        {with("joinUrl", link(TOKEN_A) + " "), false},
        {with("joinUrl", "https://elsewhere.example/connect/qr#v=1&t=" + TOKEN_A), false},
        {with("expiresAt", "1900000000000"), false},
        {with("expiresAt", -1), false},
        {with("expiresAt", 1.9e12), false},
        {with("extra", 1), false},
        {raw(good.substr(0, good.size() - 1) + R"(,"code":"654321"})"), false},
        {raw(good + "x"), false},
        {raw("[]"), false},
        {raw("{"), false},
    };
    for (const auto& c : cases) {
        auto s = started();
        EXPECT_FALSE(mayday_bridge_line(s, c.line, NOW));
        EXPECT_EQ(s.phase, c.shown ? MaydayPhase::ready : MaydayPhase::error) << c.line;
        EXPECT_EQ(paused(s), !c.shown) << c.line;
        EXPECT_EQ(s.last_invite.has_value(), c.shown) << c.line;
    }
    auto s = with_invite();
    EXPECT_EQ(s.code, "123456");
    EXPECT_EQ(s.message, "Ready \u2014 your helper can scan this QR code.");
    EXPECT_TRUE(s.qr_svg.starts_with("<svg "));
    // A run with no access chosen shows nothing.
    MaydayState none;
    mayday_bridge_line(none, line("ZR_MAYDAY_INVITE", invite()), NOW);
    EXPECT_TRUE(paused(none));
}

TEST(MaydayLines, InvitesAndApprovalsAreIgnoredWhileStoppingOrAfterRevocation) {
    for (int stopping = 0; stopping < 2; ++stopping) {
        auto s = started();
        if (stopping)
            s.stopping = true;
        else
            s.revocation_confirmed = true;
        auto before = status_of(s);
        mayday_bridge_line(s, "ZR_MAYDAY_INVITE {not json", NOW);
        mayday_bridge_line(s, line("ZR_MAYDAY_INVITE", invite()), NOW);
        mayday_bridge_line(s, line("ZR_MAYDAY_APPROVAL", approval()), NOW);
        EXPECT_EQ(status_of(s), before);
    }
}

TEST(MaydayLines, ARetiredInvitationNeverComesBack) {
    // What rotateMayday leaves: the shown link retired, the last invite kept.
    auto s = with_invite();
    s.retired_invite_fingerprint = join_url_fingerprint(s.join_url);
    s.retired_invite_armed = true;
    s.code.clear(), s.join_url.clear(), s.qr_svg.clear(), s.expires_at = 0;
    s.rotating = true;
    s.phase = MaydayPhase::rotating;
    mayday_bridge_line(s, line("ZR_MAYDAY_INVITE", invite(TOKEN_A)), NOW);
    EXPECT_EQ(s.phase, MaydayPhase::rotating);
    EXPECT_TRUE(s.join_url.empty());
    mayday_bridge_line(s, line("ZR_MAYDAY_INVITE", invite(TOKEN_B)), NOW);
    EXPECT_EQ(s.phase, MaydayPhase::ready);
    EXPECT_EQ(s.join_url, link(TOKEN_B));
    EXPECT_FALSE(s.retired_invite_armed);

    // Armed without a fingerprint (the safe stop's form): nothing is shown again.
    auto t = with_invite();
    t.retired_invite_armed = true;
    t.retired_invite_fingerprint.reset();
    mayday_bridge_line(t, line("ZR_MAYDAY_INVITE", invite(TOKEN_B)), NOW);
    EXPECT_EQ(t.join_url, link(TOKEN_A));

    // Reconnecting records the shown link once, and leaves the arming alone.
    auto r = with_invite();
    mayday_bridge_line(r, "ZR_MAYDAY_RECONNECTING", NOW);
    EXPECT_EQ(r.phase, MaydayPhase::reconnecting);
    EXPECT_EQ(
        r.message,
        "Connection interrupted \u2014 confirming the invitation before showing it again\u2026");
    EXPECT_EQ(r.retired_invite_fingerprint, join_url_fingerprint(link(TOKEN_A)));
    EXPECT_FALSE(r.retired_invite_armed);
    mayday_bridge_line(r, line("ZR_MAYDAY_INVITE", invite(TOKEN_A)), NOW);
    EXPECT_EQ(r.phase, MaydayPhase::ready);
}

TEST(MaydayLines, ViewQuestionsFollowTheInvitationAndTheNewerRequestWins) {
    auto s = with_invite();
    auto q = approval();
    q["expiresAt"] = INVITE_EXPIRES + 1001;
    mayday_bridge_line(s, line("ZR_MAYDAY_APPROVAL", q), NOW);
    EXPECT_FALSE(s.pending_approval);
    q["expiresAt"] = INVITE_EXPIRES + 1000;
    mayday_bridge_line(s, line("ZR_MAYDAY_APPROVAL", q), NOW);
    ASSERT_TRUE(s.pending_approval);
    EXPECT_EQ(s.pending_approval->generation, 3u);
    EXPECT_EQ(s.phase, MaydayPhase::approval_view);
    EXPECT_EQ(s.message, "A signed-in helper is waiting for your permission to view.");
    auto once = status_of(s);
    mayday_bridge_line(s, line("ZR_MAYDAY_APPROVAL", q), NOW);
    EXPECT_EQ(status_of(s), once);

    mayday_bridge_line(s, line("ZR_MAYDAY_APPROVAL", approval("view", REQ2)), NOW);
    EXPECT_EQ(s.pending_approval->request_id, REQ2);
    EXPECT_EQ(s.approval_progress->request_id, REQ2);

    // A different invitation drops the question that belonged to the old one.
    mayday_bridge_line(s, line("ZR_MAYDAY_INVITE", invite(TOKEN_B)), NOW);
    EXPECT_FALSE(s.pending_approval);
    EXPECT_FALSE(s.approval_progress);
    EXPECT_EQ(s.phase, MaydayPhase::ready);

    // No invitation on show: a view question is ignored.
    auto none = started();
    mayday_bridge_line(none, line("ZR_MAYDAY_APPROVAL", approval()), NOW);
    EXPECT_EQ(none.phase, MaydayPhase::starting);
}

// Values the service chose that the app refuses drop the request and leave the invitation on
// show; a payload the agent could not have written pauses.
TEST(MaydayLines, RefusedApprovalsAreDroppedAndMalformedOnesPause) {
    auto with = [](const char* key, json value) {
        json v = approval();
        v[key] = std::move(value);
        return line("ZR_MAYDAY_APPROVAL", v);
    };
    auto helper = [&](json email) {
        return with("helper", {{"email", std::move(email)}, {"verified", false}});
    };
    std::string refused[] = {
        with("expiresAt", NOW),
        with("requestId", "0F8FAD5B-D9CB-469F-A165-70867728950E"),
        with("approvalNonce", std::string(43, 'n')),
        with("stage", "active"),
        with("scopes", {"view"}),
        helper(""),
        helper(" helper@example.com"),
        helper("helper.example.com"),
        helper("help\ner@example.com"),
        helper(std::string(250, 'a') + "@x.io"),
    };
    for (const auto& c : refused) {
        auto s = with_invite();
        mayday_bridge_line(s, c, NOW);
        EXPECT_EQ(s.phase, MaydayPhase::ready) << c;
        EXPECT_FALSE(s.pending_approval) << c;
        EXPECT_FALSE(s.approval_progress) << c;
        EXPECT_EQ(s.join_url, link(TOKEN_A)) << c;
    }
    std::string malformed[] = {
        with("helper", {{"email", "a@b"}}),
        with("helper", {{"email", "a@b"}, {"verified", true}, {"name", "x"}}),
        "ZR_MAYDAY_APPROVAL " + approval().dump() + "}",
    };
    for (const auto& c : malformed) {
        auto s = with_invite();
        mayday_bridge_line(s, c, NOW);
        EXPECT_TRUE(paused(s)) << c;
        EXPECT_EQ(s.running, true);
        EXPECT_EQ(s.generation, 3u);
    }
}

// A helper's name that would turn the text around it, or hide part of itself, reaches the page
// with those characters written out.
TEST(MaydayLines, HiddenCharactersInAHelpersNameAreShownByName) {
    auto s = with_invite();
    json q = approval();
    q["helper"]["email"] = "evil\u202Emoc.elpmaxe@\u200Bx.io";
    mayday_bridge_line(s, line("ZR_MAYDAY_APPROVAL", q), NOW);
    ASSERT_TRUE(s.pending_approval);
    json st = write_mayday_status(clone_mayday_state(s));
    EXPECT_EQ(st["pendingApproval"]["helperEmail"], "evil[U+202E]moc.elpmaxe@[U+200B]x.io");
    s.active_helper = "a\u2067b\u00ADc\U000E0041@\u00e9.io";
    s.message = s.active_helper + " is viewing this PC (view only).";
    st = write_mayday_status(clone_mayday_state(s));
    EXPECT_EQ(st["activeHelper"], "a[U+2067]b[U+00AD]c[U+E0041]@\u00e9.io");
    EXPECT_EQ(st["message"],
              "a[U+2067]b[U+00AD]c[U+E0041]@\u00e9.io is viewing this PC (view only).");
    EXPECT_EQ(visible_text("Ready \u2014 your helper can scan this QR code\u2026"),
              "Ready \u2014 your helper can scan this QR code\u2026");
    EXPECT_EQ(visible_text("cut \xe2\x80"), "cut \xe2\x80");
}

TEST(MaydayLines, ControlIsAskedOnlyAfterViewingWasAllowedForAControlRun) {
    auto s = with_invite();
    mayday_bridge_line(s, line("ZR_MAYDAY_APPROVAL", approval()), NOW);
    // Out of order: viewing not yet allowed.
    auto before = status_of(s);
    mayday_bridge_line(s, line("ZR_MAYDAY_APPROVAL", approval("control")), NOW);
    EXPECT_EQ(status_of(s), before);
    mayday_bridge_line(
        s,
        line("ZR_MAYDAY_ACTIVE", {{"requestId", REQ}, {"scopes", {"view"}}, {"session", SESSION}}),
        NOW);
    EXPECT_EQ(status_of(s), before);

    allow_view(s);
    auto other = approval("control");
    other["helper"]["verified"] = false;
    mayday_bridge_line(s, line("ZR_MAYDAY_APPROVAL", other), NOW);
    EXPECT_FALSE(s.pending_approval);
    mayday_bridge_line(s, line("ZR_MAYDAY_APPROVAL", approval("control")), NOW);
    ASSERT_TRUE(s.pending_approval);
    EXPECT_EQ(s.phase, MaydayPhase::approval_control);
    EXPECT_EQ(s.message, "Viewing is approved. Choose separately whether to allow control.");

    // The same ids in a view-only run: ignored.
    auto v = with_invite("view");
    auto q = approval();
    q["scopes"] = {"view"};
    mayday_bridge_line(v, line("ZR_MAYDAY_APPROVAL", q), NOW);
    allow_view(v);
    v.approval_progress->stage = ApprovalStage::control;
    q["stage"] = "control";
    mayday_bridge_line(v, line("ZR_MAYDAY_APPROVAL", q), NOW);
    EXPECT_FALSE(v.pending_approval);
}

TEST(MaydayLines, ASessionGoesLiveRetiresItsInviteAndEnds) {
    auto s = with_invite();
    mayday_bridge_line(s, line("ZR_MAYDAY_APPROVAL", approval()), NOW);
    allow_view(s);
    s.approval_progress->stage = ApprovalStage::active;
    s.approval_progress->control_decision = ControlDecision::declined;
    json active{{"requestId", REQ}, {"scopes", {"view", "control"}}, {"session", SESSION}};
    auto before = status_of(s);
    mayday_bridge_line(s, line("ZR_MAYDAY_ACTIVE", active), NOW);
    EXPECT_EQ(status_of(s), before);  // declined control: only ["view"] fits
    active["scopes"] = {"view"};
    active["session"] = "not-a-uuid";
    mayday_bridge_line(s, line("ZR_MAYDAY_ACTIVE", active), NOW);
    EXPECT_EQ(status_of(s), before);
    active["session"] = SESSION;
    mayday_bridge_line(s, line("ZR_MAYDAY_ACTIVE", active), NOW);
    EXPECT_EQ(s.phase, MaydayPhase::active);
    EXPECT_EQ(s.message, "helper@example.com is viewing this PC (view only).");
    EXPECT_TRUE(s.join_url.empty());
    EXPECT_FALSE(s.last_invite);
    EXPECT_TRUE(s.retired_invite_armed);
    EXPECT_EQ(s.retired_invite_fingerprint, join_url_fingerprint(link(TOKEN_A)));
    EXPECT_FALSE(s.approval_progress);
    auto status = write_mayday_status(s);
    EXPECT_EQ(status["activeHelper"], "helper@example.com");
    EXPECT_EQ(status["activeScopes"], json({"view"}));

    auto ended = [&](const std::string& session, const std::string& reason) {
        return line("ZR_MAYDAY_ENDED", {{"reason", reason}, {"session", session}});
    };
    mayday_bridge_line(s, ended(REQ2, "x"), NOW);  // not the live session
    EXPECT_EQ(s.phase, MaydayPhase::active);
    auto t = s;
    mayday_bridge_line(t, ended(SESSION, std::string(241, 'r')), NOW);
    EXPECT_TRUE(paused(t));
    mayday_bridge_line(s, ended(SESSION, "   "), NOW);
    EXPECT_EQ(s.phase, MaydayPhase::waiting);
    EXPECT_EQ(s.message, "Support session ended.");
    EXPECT_TRUE(s.active_helper.empty());
}

TEST(MaydayLines, ACancelledRequestLeavesTheInviteReady) {
    auto cancel = [](const std::string& code, const std::string& reason) {
        return line(
            "ZR_MAYDAY_CANCELLED",
            {{"approvalNonce", NONCE}, {"code", code}, {"reason", reason}, {"requestId", REQ}});
    };
    auto s = with_invite();
    mayday_bridge_line(s, line("ZR_MAYDAY_APPROVAL", approval()), NOW);
    auto t = s;
    mayday_bridge_line(t, cancel("Approval-timeout", "x"), NOW);
    EXPECT_TRUE(paused(t));
    t = s;
    mayday_bridge_line(t, cancel("approval-timeout", " "), NOW);
    EXPECT_EQ(t.phase, MaydayPhase::ready);
    EXPECT_EQ(t.message, "Invite ready for another helper.");
    EXPECT_FALSE(t.pending_approval);
    EXPECT_EQ(t.join_url, link(TOKEN_A));
    mayday_bridge_line(s, cancel("approval-denied", "You declined this help request."), NOW);
    EXPECT_EQ(s.message, "You declined this help request. \u2014 invite still ready.");
    // Nothing in progress any more: a repeat is ignored.
    auto before = status_of(s);
    mayday_bridge_line(s, cancel("approval-denied", "again"), NOW);
    EXPECT_EQ(status_of(s), before);
}

TEST(MaydayLines, ErrorsRestoreTheInviteOnlyForARefusedRotation) {
    auto err = [](json extra) {
        json v{{"inviteActive", true}, {"message", "Too many invitations."}};
        v.update(extra);
        return line("ZR_MAYDAY_ERROR", v);
    };
    struct {
        json extra;
        bool applied;
    } checks[] = {
        {{{"retryAfter", 86400}}, true},
        {{{"retryAfter", 86401}}, false},
        {{{"retryAfter", nullptr}}, true},
        {{{"code", nullptr}}, true},
        {{{"message", std::string(512, 'm')}}, true},
        {{{"message", std::string(513, 'm')}}, false},
        {{{"message", ""}}, false},
        {{{"message", "a\u0001b"}}, true},
        {{{"code", std::string(65, 'c')}}, false},
        {{{"inviteActive", "yes"}}, false},
    };
    for (const auto& c : checks) {
        auto s = with_invite();
        mayday_bridge_line(s, err(c.extra), NOW);
        EXPECT_EQ(s.phase, MaydayPhase::error);
        EXPECT_EQ(s.message != PAUSED_INVALID_INVITATION, c.applied) << c.extra.dump();
        EXPECT_TRUE(s.join_url.empty());
    }

    auto s = with_invite();
    s.rotating = true;  // rotateMayday with an invite on show
    s.code.clear(), s.join_url.clear(), s.qr_svg.clear(), s.expires_at = 0;
    mayday_bridge_line(s, err({{"code", "mayday-limit"}}), NOW);
    EXPECT_EQ(s.phase, MaydayPhase::ready);
    EXPECT_EQ(s.join_url, link(TOKEN_A));
    EXPECT_EQ(s.message, "Too many invitations.");
    EXPECT_FALSE(s.rotating);

    auto t = with_invite();
    mayday_bridge_line(t, err({{"code", "mayday-limit"}}), NOW);
    EXPECT_EQ(t.phase, MaydayPhase::error);
    EXPECT_TRUE(t.join_url.empty());
    EXPECT_FALSE(t.last_invite);
}

TEST(MaydayLines, ThePauseAndErrorsKeepALiveSessionOnShow) {
    auto live = with_invite();
    mayday_bridge_line(live, line("ZR_MAYDAY_APPROVAL", approval()), NOW);
    allow_view(live);
    live.approval_progress->stage = ApprovalStage::active;
    mayday_bridge_line(
        live,
        line("ZR_MAYDAY_ACTIVE", {{"requestId", REQ}, {"scopes", {"view"}}, {"session", SESSION}}),
        NOW);
    ASSERT_EQ(live.phase, MaydayPhase::active);
    for (std::string l : {std::string("ZR_MAYDAY_INVITE {}"),
                          line("ZR_MAYDAY_ERROR", {{"inviteActive", false}, {"message", "m"}})}) {
        auto s = live;
        mayday_bridge_line(s, l, NOW);
        EXPECT_EQ(s.phase, MaydayPhase::error);
        EXPECT_EQ(s.active_session, SESSION) << l;
        EXPECT_EQ(s.active_helper, "helper@example.com");
        // ... so the session's end still applies.
        mayday_bridge_line(
            s,
            line("ZR_MAYDAY_ENDED", {{"reason", "The helper disconnected."}, {"session", SESSION}}),
            NOW);
        EXPECT_EQ(s.phase, MaydayPhase::waiting);
        EXPECT_EQ(s.message, "The helper disconnected.");
    }
    auto r = live;
    mayday_bridge_line(r, "ZR_MAYDAY_REVOKED", NOW);
    EXPECT_FALSE(r.active_session);
    EXPECT_FALSE(r.running);
    EXPECT_EQ(r.message, "Quick Support stopped. The invitation has been revoked.");
}

TEST(MaydayLines, TokensUuidsAndDisplayTexts) {
    EXPECT_TRUE(is_valid_invite_token(TOKEN_A));
    EXPECT_TRUE(is_valid_invite_token(std::string(41, '-') + "_8"));
    EXPECT_FALSE(is_valid_invite_token(std::string(42, 'A') + "B"));
    EXPECT_FALSE(is_valid_invite_token(std::string(42, '+') + "A"));
    EXPECT_FALSE(is_valid_invite_token(std::string(44, 'A')));
    EXPECT_TRUE(is_canonical_uuid(REQ));
    EXPECT_TRUE(is_canonical_uuid("00000000-0000-0000-0000-000000000000"));
    EXPECT_FALSE(is_canonical_uuid("0f8fad5bd9cb-469f-a165-70867728950e0"));
    EXPECT_FALSE(is_canonical_uuid("0f8fad5b-d9cb-469f-a165-70867728950E"));
    EXPECT_TRUE(is_display_text(std::string(240, 'x')));
    EXPECT_TRUE(is_display_text("caf\u00e9"));
    EXPECT_FALSE(is_display_text(std::string(241, 'x')));
    EXPECT_FALSE(is_display_text("a\x7f"));
    EXPECT_TRUE(is_valid_join_url(link(TOKEN_A)));
    EXPECT_FALSE(is_valid_join_url(" " + link(TOKEN_A)));
    EXPECT_FALSE(join_url_fingerprint(link(TOKEN_A) + "#"));
}

std::string run_capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

TEST(MaydayLines, TheQrCodeReadsBackAsTheJoinLink) {
    std::string url = link(TOKEN_B);
    auto svg = mayday_qr_svg(url);
    ASSERT_TRUE(svg);
    EXPECT_TRUE(svg->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 "));
    EXPECT_NE(svg->find("shape-rendering=\"crispEdges\"><path fill=\"#fff\" d=\"M0 0h"),
              std::string::npos);
    EXPECT_NE(svg->find("<path fill=\"#111\" d=\"M4 4h1v1h-1z"), std::string::npos);
    EXPECT_TRUE(svg->ends_with("\"/></svg>"));

    auto dir = std::filesystem::temp_directory_path() / ("qr-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "qr.svg") << *svg;
    std::string png = (dir / "qr.png").string();
    run_capture("rsvg-convert -w 400 -o " + png + " " + (dir / "qr.svg").string());
    std::string decoded = run_capture("zbarimg --raw -q " + png);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(decoded, url + "\n");
}

}  // namespace
}  // namespace vemto
