#include "services/workers.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "services/agent_slot.hpp"
#include "services/mayday_run.hpp"

namespace vemto {
namespace {

using nlohmann::json;

// Collects what a worker posts; refuses once `accept` posts have been taken.
class RecordingProxy : public EventProxy {
  public:
    explicit RecordingProxy(std::size_t accept = SIZE_MAX) : accept_(accept) {}
    bool post(AppEvent e) override {
        std::lock_guard lock(mutex);
        if (replies.size() >= accept_) return false;
        replies.push_back(std::get<app_event::Reply>(e).text);
        return true;
    }
    std::mutex mutex;
    std::vector<std::string> replies;

  private:
    std::size_t accept_;
};

Services fresh_services() {
    return {std::make_shared<SessionRecord>(), std::make_shared<AgentSlot>(),
            std::make_shared<MaydayRun>(), nullptr};
}

TEST(Workers, EachRequestGetsOneReplyWithItsId) {
    auto services = fresh_services();
    struct {
        const char* request;
        std::string reply;
    } cases[] = {
        {R"({"id":7,"cmd":"hosts"})",
         R"({"error":"sign in again to list your machines","id":7,"ok":false})"},
        {R"({"id":5,"cmd":"uiReady","x":1})",
         R"({"error":"bad request: unknown variant `uiReady`, expected one of `status`, `signIn`, `signOut`, `startAgent`, `stopAgent`, `startMayday`, `maydayStatus`, `respondMayday`, `rotateMayday`, `stopMayday`, `openMaydayScanner`, `hosts`, `removeHost`, `powerHost`, `openViewer`, `setAutostart`, `fleet` at line 1 column 23","id":5,"ok":false})"},
        {R"({"id":2,"cmd":"stopAgent"})", R"({"id":2,"ok":true})"},
        {R"({"id":"3","cmd":"fleet","op":"x","body":[]})",
         R"({"error":"unknown fleet op: x","id":0,"ok":false})"},
        {R"({"id":7,"cmd":"status","x":1e400})",
         R"({"error":"bad request: number overflow parsing '1e400'","id":0,"ok":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_request(c.request, services), c.reply);

    auto bad = json::parse(answer_request("hello", services));
    EXPECT_EQ(bad["id"], 0);
    EXPECT_TRUE(bad["error"].get<std::string>().starts_with("bad request: "));
}

TEST(Workers, TheReplyIdReplacesOneTheReplyCarriesAndSkipsNonObjects) {
    EXPECT_EQ(
        reply_text(R"({"id":9,"cmd":"fleet"})", json{{"id", "x"}, {"results", json::array()}}),
        R"({"id":9,"results":[]})");
    EXPECT_EQ(reply_text(R"({"id":9,"cmd":"fleet"})", json::array({1, 2})), "[1,2]");
    EXPECT_EQ(reply_text("{}", json{{"ok", true}, {"text", "é\u2028"}}),
              "{\"id\":0,\"ok\":true,\"text\":\"é\u2028\"}");
}

TEST(Workers, TheControlWorkerTakesOnlyItsTwoCommands) {
    MaydayRun run;
    EXPECT_EQ(
        answer_control_request(R"({"id":3,"cmd":"hosts"})", run),
        R"({"error":"request was routed to the wrong local-control queue","id":3,"ok":false})");
    EXPECT_EQ(json::parse(answer_control_request(R"({"id":4,"cmd":"stopMayday"})", run))["id"], 4);
}

TEST(Workers, AWorkerAnswersInOrderAndEndsWhenTheLoopIsGone) {
    auto [tx, rx] = RequestQueue::make();
    auto proxy = std::make_shared<RecordingProxy>(2);
    for (int id = 1; id <= 4; ++id) tx.send(R"({"cmd":"hosts","id":)" + std::to_string(id) + "}");
    std::thread worker(request_worker, std::move(rx), proxy, fresh_services());
    worker.join();  // ends at the third post, which the loop refuses
    ASSERT_EQ(proxy->replies.size(), 2u);
    EXPECT_EQ(json::parse(proxy->replies[0])["id"], 1);
    EXPECT_EQ(json::parse(proxy->replies[1])["id"], 2);
    // The queue's reader is gone: further sends fail.
    EXPECT_FALSE(tx.send("{}"));
}

TEST(Workers, AWorkerEndsWhenEverySenderIsGone) {
    auto proxy = std::make_shared<RecordingProxy>();
    std::thread worker;
    {
        auto [tx, rx] = RequestQueue::make();
        tx.send(R"({"id":1,"cmd":"signOut"})");
        auto mayday = std::make_shared<MaydayRun>();
        worker = std::thread(control_worker, std::move(rx), proxy, mayday);
    }
    worker.join();
    ASSERT_EQ(proxy->replies.size(), 1u);
    EXPECT_EQ(json::parse(proxy->replies[0])["error"],
              "request was routed to the wrong local-control queue");
}

}  // namespace
}  // namespace vemto
