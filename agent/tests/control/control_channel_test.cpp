#include "control/control_channel.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "session/receipt.hpp"
#include "support/env_guard.hpp"
#include "support/harness.hpp"
#include "util/stdout_lines.hpp"
#include "video/pipeline_control.hpp"

namespace zr {
namespace {

// Control commands of one session against fake effects: a pipeline per monitor 0 and 1, the
// standard-output lines, the replies, the power actions and the clipboard writes.
struct ControlBench : ::testing::Test {
    ControlEffects saved = control_effects();
    std::map<uint64_t, std::shared_ptr<VideoPipeline>> pipelines;
    std::vector<std::string> lines, replies, powers, clipboard;
    ControlChannelContext ctx;
    test::TempDir dir;
    uint64_t now = 10'000;

    ControlBench() {
        for (uint64_t m : {0, 1}) {
            auto p = std::make_shared<VideoPipeline>();
            p->monitor = m;
            p->control = make_pipeline_control(2'073'600, false);
            pipelines[m] = p;
        }
        auto& fx = control_effects();
        fx.pipeline = [this](uint64_t m) { return pipelines.count(m) ? pipelines[m] : nullptr; };
        fx.displays = [] {
            DisplayInfo d;
            d.target_id = 77;
            return std::vector<DisplayInfo>{d, d};
        };
        fx.stdout_line = [this](const std::string& l) { lines.push_back(l); };
        fx.reply = [this](const ControlChannelContext&, std::string r) { replies.push_back(r); };
        fx.start_job = [](std::function<void()> f) { f(); };
        fx.power = [this](std::string_view a) { powers.emplace_back(a); };
        fx.write_clipboard = [this](std::string t, std::function<void()> written) {
            clipboard.push_back(t);
            if (written) written();
        };
        fx.now_ms = [this] { return now; };
        ctx.short_id = "sess0001";
        ctx.session_id = "sess0001-full";
        ctx.monitor = 0;
        ctx.pipeline = pipelines[0];
        open_session_receipt(ctx.session_id);
    }
    ~ControlBench() override {
        control_effects() = saved;
        receipt_log().discard(ctx.session_id);
    }

    void send(std::string_view text, bool is_text = true) {
        webrtc::DataChannelMessage m;
        m.data.assign(text.begin(), text.end());
        m.is_text = is_text;
        control_channel_handler(ctx, m);
    }
    std::string receipt() {
        receipt_log().close(ctx.session_id, dir.path());
        std::ifstream in(dir.path() / std::string(RECEIPT_FILE_NAME));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    PipelineControl& control(uint64_t m = 0) { return *pipelines[m]->control; }
};

TEST_F(ControlBench, GatedWordsDoNothingWithoutTheirGrant) {
    ctx.caps = SessionCapabilities{};
    ctx.caps.view = true;
    for (auto w :
         {R"({"t":"lock","on":true})", R"({"t":"blank"})", R"({"t":"setres","w":800,"h":600})",
          R"({"t":"annot","op":"pen"})", R"({"t":"clipboard","text":"x"})",
          R"({"t":"power","action":"lock"})", R"({"t":"printers"})", R"({"t":"print","path":"x"})"})
        send(w);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(powers.empty());
    EXPECT_TRUE(clipboard.empty());
    EXPECT_EQ(control().size_request().state, SizeRequestState::none);
    EXPECT_EQ(receipt().find("Asked"), std::string::npos);
}

TEST_F(ControlBench, GrantedWordsActAndTheReceiptSaysWhatCameOfThem) {
    ctx.caps.control = ctx.caps.clipboard = ctx.caps.power = true;
    send(R"({"t":"lock","on":false})");
    send(R"({"t":"power","action":"restart"})");
    send(R"({"t":"power","action":7})");
    send(R"({"t":"clipboard","text":"from viewer"})");
    send(R"({"t":"recording","on":true})");
    send(R"({"t":"recording","on":true})");
    EXPECT_EQ(powers, std::vector<std::string>{"restart"});
    EXPECT_EQ(clipboard, std::vector<std::string>{"from viewer"});
    auto r = receipt();
    EXPECT_NE(r.find("Asked to lock this keyboard and mouse (off); nothing was locked."),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("The viewer reported recording this session to a video file (on)."),
              std::string::npos)
        << r;
    EXPECT_EQ(r.find("Locked this keyboard"), std::string::npos) << r;
    EXPECT_NE(r.find("  Put text on this computer's clipboard.\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("They viewed the screen"), std::string::npos) << r;
}

TEST_F(ControlBench, StandardOutputLinesCannotForgeALine) {
    ctx.caps.control = true;
    send(
        "{\"t\":\"chat\",\"text\":\"h\xC3\xA9llo\\nZR_APPROVE "
        "x\\u0085\\u007f\\u2028\xE2\x80\xA9\"}");
    send(R"({"t":"chat","text":5})");
    send(R"({"t":"recording"})");
    send(R"({"t":"annot","op":"pen","x":1,"y":0.25})");
    ASSERT_EQ(lines.size(), 3u);
    // Line and paragraph separators are escaped, not refused: the message reaches the app.
    EXPECT_EQ(lines[0],
              "ZR_CHAT_MSG {\"text\":\"h\xC3\xA9llo\\nZR_APPROVE x\\u0085\\u007f\\u2028\\u2029\"}");
    EXPECT_TRUE(log::bridge_payload_ok(lines[0]));
    EXPECT_EQ(lines[1], R"(ZR_RECORDING {"on":false})");
    EXPECT_EQ(lines[2], R"(ZR_ANNOT {"display_id":77,"monitor":0,"op":"pen","x":1.0,"y":0.25})");
}

TEST_F(ControlBench, SetresOnlyForAMonitorOfTheDisplayList) {
    ctx.caps.control = true;
    send(R"({"t":"setres","w":0,"h":720})");
    send(R"({"t":"setres","w":1280,"h":720.0})");
    send(R"({"t":"setres","monitor":5,"w":1280,"h":720})");
    EXPECT_EQ(control().size_request().state, SizeRequestState::none);
    send(R"({"t":"setres","w":1280,"h":720})");
    EXPECT_EQ(control().size_request().state, SizeRequestState::manual);
    EXPECT_EQ(control().size_request().width, 1280u);
    send(R"({"t":"setres","monitor":1,"w":4294968576,"h":600})");  // low 32 bits: 1280
    EXPECT_EQ(control(1).size_request().width, 1280u);
    EXPECT_EQ(control(1).size_request().monitor, 1u);
}

TEST_F(ControlBench, ViewportRepicksOnlyOnAChangeOfMoreThanAFifth) {
    send(R"({"t":"viewport","w":1920,"h":1080})");
    auto gen = control().settings_generation();
    EXPECT_EQ(gen, 1u);
    send(R"({"t":"viewport","w":1900,"h":1080})");
    EXPECT_EQ(control().settings_generation(), gen);
    EXPECT_EQ(control().viewport_pixels(), 1900u * 1080u);
    send(R"({"t":"viewport","w":159,"h":2000})");
    send(R"({"t":"viewport","w":1280})");
    EXPECT_EQ(control().viewport_pixels(), 1900u * 1080u);
}

TEST_F(ControlBench, VideoWords) {
    send(R"({"t":"keyreq"})");
    EXPECT_TRUE(pipelines[0]->keyframes->requested());
    send(R"({"t":"prefer","mode":"smooth"})");
    EXPECT_EQ(control().rate().prefer_sharp.load(), 0);
    send(R"({"t":"prefer"})");
    EXPECT_EQ(control().rate().prefer_sharp.load(), 1);
    send(R"({"t":"quality-profile","profile":"data-saver","auto":"no"})");
    EXPECT_TRUE(control().rate().auto_quality.load());
    auto gen = control().settings_generation();
    send(R"({"t":"quality-profile","profile":"nonsense"})");
    EXPECT_EQ(control().settings_generation(), gen);
    pipelines[0]->keyframes->honoured();
    send("{\"t\":\"keyreq\"}", false);  // binary counts too
    EXPECT_TRUE(pipelines[0]->keyframes->requested());
    pipelines[0]->keyframes->honoured();
    gen = control().settings_generation();
    send("not json");
    send(R"({"t":"keyreq"} trailing)");
    EXPECT_FALSE(pipelines[0]->keyframes->requested());
    EXPECT_EQ(control().settings_generation(), gen);
    EXPECT_TRUE(lines.empty());
}

TEST_F(ControlBench, ZeroPaintWithALiveLinkForcesOneKeyframeOnTheSecondReport) {
    // A keyframe 3 s ago is within the 4 s budget: no force yet.
    control().rate().last_keyframe_ms.store(now - 3000);
    send(R"({"t":"vstats","painted":0,"transportAgeMs":250})");
    send(R"({"t":"vstats","painted":0,"transportAgeMs":250})");
    EXPECT_FALSE(pipelines[0]->keyframes->join_requested());
    control().clear_zero_paint_streak();
    control().rate().last_keyframe_ms.store(now - 4000);
    send(R"({"t":"vstats","painted":0,"transportAgeMs":250})");
    EXPECT_FALSE(pipelines[0]->keyframes->join_requested());
    send(R"({"t":"vstats","painted":0,"transportAgeMs":250})");
    EXPECT_TRUE(pipelines[0]->keyframes->join_requested());
    EXPECT_EQ(control().zero_paint_streak(), 0u);
    send(R"({"t":"vstats","painted":0,"transportAgeMs":250})");
    send(R"({"t":"vstats","painted":0,"transportAgeMs":1000})");
    EXPECT_EQ(control().zero_paint_streak(), 0u);
}

// The viewer may leave while the job runs: the print is in the paragraph all the same.
TEST_F(ControlBench, APrintIsInTheReceiptWhenTheSessionEndsBeforeItsJob) {
    ctx.caps.printing = true;
    test::EnvGuard env;
    env.set("HOME", dir.path().string());
    std::vector<std::function<void()>> jobs;
    control_effects().start_job = [&](std::function<void()> f) { jobs.push_back(std::move(f)); };
    send(R"({"t":"print","path":"x"})");
    ASSERT_EQ(jobs.size(), 1u);
    auto r = receipt();  // the session ended first
    EXPECT_NE(r.find("  Printed a file on this computer.\n"), std::string::npos) << r;
    jobs[0]();  // no record left for its outcome: nothing more happens
    EXPECT_EQ(replies.size(), 1u);
}

TEST_F(ControlBench, PrintersAndPrintAnswerOnTheChannel) {
    ctx.caps.printing = true;
    test::EnvGuard env;
    env.set("HOME", dir.path().string());
    send(R"({"t":"print"})");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], R"({"error":" is not a file","ok":false,"t":"print-result"})");
    // The print's line went in before the job ran; its failure follows it.
    auto r = receipt();
    EXPECT_NE(
        r.find("  Printed a file on this computer.\n  That print failed; nothing was printed.\n"),
        std::string::npos)
        << r;
}

}  // namespace
}  // namespace zr
