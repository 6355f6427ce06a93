#include "mayday/bridge_lines.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/env_guard.hpp"
#include "util/logging.hpp"

namespace zr::mayday {
namespace {

const std::string TOKEN = std::string(42, 'a') + "w";
const std::string REQ = "123e4567-e89b-42d3-a456-426614174000";

// Every input the reader yields for `bytes` written to its pipe and then closed.
std::vector<std::string> read_all(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::close(fds[1]);
    });
    BridgeLineReader reader(fds[0]);
    std::vector<std::string> out;
    while (auto in = reader.next())
        out.push_back(std::holds_alternative<OversizedLine>(*in) ? "<oversized>"
                                                                 : std::get<std::string>(*in));
    writer.join();
    ::close(fds[0]);
    return out;
}

TEST(BridgeLineReader, FramesTrimsAndSkipsOversizedLines) {
    std::string big(MAX_BRIDGE_LINE_BYTES + 1, 'x');
    std::string huge(5 * MAX_BRIDGE_LINE_BYTES, 'y');
    auto got = read_all("  ZR_MAYDAY_REVOKE \r\n" + big + "\nZR_END_SESSION\n" + huge +
                        "\nZR_APPROVE  id\n\xc2\xa0ZR_MAYDAY_ROTATE\xe3\x80\x80\nlast");
    std::vector<std::string> want = {
        "ZR_MAYDAY_REVOKE", "<oversized>", "ZR_END_SESSION", "<oversized>", "ZR_APPROVE  id",
        "ZR_MAYDAY_ROTATE", "last"};
    EXPECT_EQ(got, want);
    std::string exact(MAX_BRIDGE_LINE_BYTES, 'z');
    EXPECT_EQ(read_all(exact + "\n"), std::vector<std::string>{exact});
    // Invalid UTF-8 counts as the end of input.
    EXPECT_EQ(read_all("one\n\xff\xfe\ntwo\n"), std::vector<std::string>{"one"});
}

struct Controls {
    std::shared_ptr<ControlQueue> control = std::make_shared<ControlQueue>();
    std::shared_ptr<DecisionQueue> decisions = std::make_shared<DecisionQueue>();
    MaydayControls handed{QueueSender<MaydayControl>(control),
                          QueueSender<MaydayDecision>(decisions),
                          std::make_shared<std::atomic<bool>>(false)};
};

TEST(BridgeLineReader, LinesOfTheApp) {
    Controls c;
    PendingApprovals pending;
    auto answer = std::make_shared<ApprovalAnswer>(boost::asio::system_executor(), 1);
    pending.entries["sid"] = answer;
    std::string decision = R"({"allow":true,"approvalNonce":")" + TOKEN + R"(","requestId":")" +
                           REQ + R"(","stage":"view"})";
    for (std::string line :
         {"ZR_MAYDAY_REVOKE now", "ZR_END_SESSION x", "ZR_APPROVE", "ZR_APPROVE  sid",
          "ZR_MAYDAY_DECISION {\"allow\":true}", "ZR_CHAT_SEND [1]", "ZR_UNKNOWN x"})
        handle_bridge_line(line, &pending, &c.handed);
    EXPECT_EQ(c.control->size(), 0u);
    EXPECT_EQ(c.decisions->size(), 0u);
    EXPECT_FALSE(c.handed.local_stop->load());
    EXPECT_EQ(pending.entries.size(), 1u);

    handle_bridge_line("ZR_MAYDAY_ROTATE", &pending, &c.handed);
    handle_bridge_line("ZR_MAYDAY_DECISION " + decision, &pending, &c.handed);
    handle_bridge_line("ZR_DENY sid", &pending, &c.handed);
    handle_bridge_line("ZR_MAYDAY_REVOKE", &pending, &c.handed);
    EXPECT_EQ(c.control->try_pop(), MaydayControl::rotate);
    EXPECT_EQ(c.control->try_pop(), MaydayControl::revoke);
    EXPECT_TRUE(c.handed.local_stop->load());
    auto d = c.decisions->try_pop();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->request_id, REQ);
    EXPECT_TRUE(pending.entries.empty());
    bool yes = true;
    EXPECT_TRUE(answer->try_receive([&](boost::system::error_code, bool v) { yes = v; }));
    EXPECT_FALSE(yes);

    // "run": the support lines do nothing.
    handle_bridge_line("ZR_MAYDAY_ROTATE", &pending, nullptr);
    handle_bridge_line("ZR_MAYDAY_DECISION " + decision, &pending, nullptr);
}

TEST(BridgeLineReader, QueueClosesWithItsLastSender) {
    auto q = std::make_shared<ControlQueue>();
    {
        QueueSender<MaydayControl> a(q);
        auto b = a;
        a = {};
        EXPECT_FALSE(q->closed());
        b.send(MaydayControl::rotate);
    }
    EXPECT_TRUE(q->closed());
    EXPECT_EQ(q->try_pop(), MaydayControl::rotate);
}

TEST(BridgeLines, WrittenOnlyWhenBridged) {
    test::EnvGuard env;
    MaydayInvite invite{
        "012345", TOKEN, TOKEN, "https://h/connect/qr#v=1&t=" + TOKEN, {"view"}, 1'700'000'000'000};
    std::string box =
        "\n  ┌─────────────────────────────────────┐\n"
        "  │  Your support code:  012345          │\n"
        "  │  Give this to your helper to connect. │\n"
        "  └─────────────────────────────────────┘\n\n";
    for (std::optional<std::string> off :
         {std::optional<std::string>("true"), std::optional<std::string>(" 1"),
          std::optional<std::string>()}) {
        env.set("ZR_UI_BRIDGE", off);
        ::testing::internal::CaptureStdout();
        emit_mayday_invite(invite);
        emit_mayday_error(std::nullopt, "m", std::nullopt, false);
        emit_bare_line("ZR_MAYDAY_REVOKED");
        log::flush();  // bridge lines leave through the writer thread
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), box);
    }
    env.set("ZR_UI_BRIDGE", "1");
    ::testing::internal::CaptureStdout();
    emit_mayday_invite(invite);
    emit_mayday_error(std::nullopt, "Try later", std::nullopt, false);
    emit_mayday_error("mayday-limit", "Too many", 120, true);
    // A service's text with a line separator or a C1 control is written, escaped.
    emit_mayday_error(std::nullopt,
                      "a\xE2\x80\xA8"
                      "b\xC2\x85",
                      std::nullopt, false);
    log::flush();  // bridge lines leave through the writer thread
    EXPECT_EQ(
        ::testing::internal::GetCapturedStdout(),
        box +
            R"(ZR_MAYDAY_INVITE {"code":"012345","expiresAt":1700000000000,"joinUrl":"https://h/connect/qr#v=1&t=)" +
            TOKEN + R"(","scopes":["view"]})" + "\n" +
            R"(ZR_MAYDAY_ERROR {"inviteActive":false,"message":"Try later"})" + "\n" +
            R"(ZR_MAYDAY_ERROR {"code":"mayday-limit","inviteActive":true,"message":"Too many","retryAfter":120})" +
            "\n" + R"(ZR_MAYDAY_ERROR {"inviteActive":false,"message":"a\u2028b\u0085"})" + "\n");
}

}  // namespace
}  // namespace zr::mayday
