#include "control/injector.hpp"

#include <gtest/gtest.h>

#include "platform/fake/recording_input.hpp"
#include "session/receipt.hpp"

namespace zr {
namespace {

using platform::KeyRecord;
using platform::MouseRecord;
using Rec = platform::fake::RecordingInput::Record;

constexpr uint32_t POS = platform::MOUSE_POSITIONED;

// Sessions on one 1920x1080 monitor that is the whole desktop, with their own ownership table.
struct Bench {
    std::shared_ptr<platform::fake::RecordingInput> sink =
        std::make_shared<platform::fake::RecordingInput>();
    InputOwnership ownership;
    std::optional<DisplayRect> rect = DisplayRect{0, 0, 1920, 1080};
    InjectorState session() {
        InjectorState s;
        s.sink = sink;
        s.ownership = &ownership;
        s.monitor_rect = [this](uint64_t) { return rect; };
        return s;
    }
};

InputMsg mouse(std::string a, int64_t b, double x = 0.5, double y = 0.5) {
    return MouseInputMsg{a, b, x, y};
}
InputMsg key(std::string a, std::string code) {
    return KeyInputMsg{a, code, "", false, false, false, false};
}

TEST(InjectorCoords, MonitorPointsToDesktopUnits) {
    struct Case {
        double x, y;
        DisplayRect m;
        platform::DesktopRect d;
        std::pair<int32_t, int32_t> want;
    };
    const Case cases[] = {
        {0.5, 0.5, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {32768, 32768}},
        {1, 1, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {65535, 65535}},
        {1.7, -3, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {65535, 0}},
        {0, 0, {1920, 0, 2560, 1440}, {0, 0, 4480, 1440}, {28093, 0}},
    };
    for (auto& c : cases)
        EXPECT_EQ(to_absolute_coords(c.x, c.y, c.m, c.d), c.want) << c.x << "," << c.y;
    EXPECT_FALSE(to_absolute_coords(NAN, 0, {0, 0, 10, 10}, {0, 0, 10, 10}));
    EXPECT_FALSE(to_absolute_coords(0, 0, {0, 0, 0, 10}, {0, 0, 10, 10}));
}

TEST(InjectorKeys, Table) {
    EXPECT_EQ(key_name_to_vk("KeyV"), 0x56);
    EXPECT_EQ(key_name_to_vk("Key1"), 0x31);
    EXPECT_EQ(key_name_to_vk("Digit0"), 0x30);
    EXPECT_EQ(key_name_to_vk("F12"), 0x7B);
    EXPECT_EQ(key_name_to_vk("Quote"), 0xDE);
    for (auto bad : {"F13", "F0", "F01", "keyV", "KeyVV", "Numpad1", ""})
        EXPECT_FALSE(key_name_to_vk(bad)) << bad;
}

TEST(InjectorOwnership, TwoSessionsShareTheLeftButton) {
    Bench b;
    auto s1 = b.session(), s2 = b.session();
    inject_event(s1, mouse("down", 0));
    EXPECT_EQ(b.ownership.buttons[0], 1u);
    inject_event(s2, mouse("down", 0));
    EXPECT_EQ(b.ownership.buttons[0], 2u);
    inject_event(s1, mouse("up", 0));
    EXPECT_EQ(b.ownership.buttons[0], 1u);
    inject_event(s2, mouse("up", 0));
    EXPECT_EQ(b.ownership.buttons[0], 0u);
    EXPECT_EQ(b.sink->sent(),
              (std::vector<Rec>{MouseRecord{32768, 32768, 0, POS | platform::MOUSE_LEFTDOWN},
                                MouseRecord{32768, 32768, 0, POS | platform::MOUSE_LEFTUP}}));
}

TEST(InjectorOwnership, ReleasesOnlyWhatTheSessionHolds) {
    Bench b;
    auto s1 = b.session(), s2 = b.session();
    inject_event(s1, key("down", "KeyA"));
    inject_event(s1, key("down", "KeyA"));  // auto-repeat: sent again, still one holder
    EXPECT_EQ(b.ownership.keys["KeyA"], 1u);
    inject_event(s2, key("up", "KeyA"));     // never pressed by s2
    inject_event(s2, mouse("up", 2));        // nor this
    inject_event(s1, key("down", "F13"));    // no virtual key
    inject_event(s1, key("press", "KeyB"));  // no such action
    inject_event(s1, mouse("click", 0));
    EXPECT_EQ(b.sink->sent(), (std::vector<Rec>{KeyRecord{0x41, false}, KeyRecord{0x41, false}}));
}

TEST(InjectorOwnership, AFailedPressIsNotRememberedAndAFailedReleaseIsRetriedAtTheEnd) {
    Bench b;
    auto s = b.session();
    b.sink->refuse_next(1);
    inject_event(s, key("down", "KeyA"));
    EXPECT_TRUE(s.held.keys.empty());
    inject_event(s, key("down", "KeyA"));
    b.sink->refuse_next(1);
    inject_event(s, key("up", "KeyA"));
    EXPECT_EQ(s.held.keys.count("KeyA"), 1u);
    b.sink->clear();
    EXPECT_EQ(release_held_input(s), 0u);
    EXPECT_EQ(b.sink->sent(), (std::vector<Rec>{KeyRecord{0x41, true}}));
    EXPECT_TRUE(b.ownership.keys.empty());
}

TEST(InjectorTeardown, ButtonsFirstThenKeysModifiersLast) {
    Bench b;
    auto s = b.session();
    for (auto c : {"ControlLeft", "KeyC", "ShiftLeft", "Digit1"}) inject_event(s, key("down", c));
    inject_event(s, mouse("down", 2));
    b.sink->clear();
    release_session_input(s);
    EXPECT_EQ(b.sink->sent(), (std::vector<Rec>{MouseRecord{0, 0, 0, platform::MOUSE_RIGHTUP},
                                                KeyRecord{0x31, true}, KeyRecord{0x43, true},
                                                KeyRecord{0xA2, true}, KeyRecord{0xA0, true}}));
    EXPECT_TRUE(b.ownership.keys.empty());
    EXPECT_EQ(b.ownership.buttons[1], 0u);
}

TEST(InjectorTeardown, ReleasesThatFailTwiceAreAbandoned) {
    Bench b;
    auto s = b.session();
    inject_event(s, key("down", "ShiftLeft"));
    inject_event(s, mouse("down", 0));
    b.sink->refuse_next(4);
    release_session_input(s);
    EXPECT_EQ(release_held_input(s), 2u);
    EXPECT_TRUE(b.ownership.keys.empty());
    EXPECT_EQ(b.ownership.buttons[0], 0u);
    EXPECT_TRUE(s.held.keys.empty());
}

TEST(InjectorPointer, ReleaseWithoutAMonitorIsSentWithoutAPosition) {
    Bench b;
    auto s = b.session();
    inject_event(s, mouse("down", 0));
    b.rect.reset();
    inject_event(s, mouse("move", 0));  // dropped
    inject_event(s, mouse("down", 2));  // dropped
    inject_event(s, mouse("up", 0));
    EXPECT_EQ(b.sink->sent().back(), Rec(MouseRecord{0, 0, 0, platform::MOUSE_LEFTUP}));
    EXPECT_EQ(b.sink->sent().size(), 2u);
}

TEST(InjectorWheel, AmountsAndRemainders) {
    struct Case {
        std::vector<WheelInputMsg> events;
        std::vector<Rec> want;
    };
    const Case cases[] = {
        {{{0, 100}}, {MouseRecord{0, 0, -120, platform::MOUSE_WHEEL}}},
        {{{0, -100}}, {MouseRecord{0, 0, 120, platform::MOUSE_WHEEL}}},
        {{{30, 0}}, {MouseRecord{0, 0, 36, platform::MOUSE_HWHEEL}}},
        {{{0, 0.5}, {0, 0.5}}, {MouseRecord{0, 0, -1, platform::MOUSE_WHEEL}}},
        {{{0, INFINITY}}, {}},
    };
    for (auto& c : cases) {
        Bench b;
        auto s = b.session();
        for (auto& e : c.events) inject_event(s, e);
        EXPECT_EQ(b.sink->sent(), c.want);
    }
    Bench b;
    auto s = b.session();
    inject_event(s, WheelInputMsg{0, 0.5});
    EXPECT_NEAR(s.wheel_v, -0.6, 1e-9);
    inject_event(s, WheelInputMsg{0, 0.5});
    EXPECT_NEAR(s.wheel_v, -0.2, 1e-9);
}

TEST(InjectorPaste, ClipboardThenVPressedAndReleasedOrNothing) {
    Bench b;
    auto s = b.session();
    std::vector<std::string> written;
    s.set_clipboard = [&](const std::string& t) -> Result<void> {
        written.push_back(t);
        return {};
    };
    inject_event(s, key("down", "ControlLeft"));
    AtomicPaste p{"hello", true, false, true, true};  // its own flags are not injected
    inject_paste(s, p);
    EXPECT_EQ(written, std::vector<std::string>{"hello"});
    EXPECT_EQ(b.sink->sent(), (std::vector<Rec>{KeyRecord{0xA2, false}, KeyRecord{0x56, false},
                                                KeyRecord{0x56, true}}));
    inject_event(s, key("up", "KeyV"));  // already released by the paste
    EXPECT_EQ(b.sink->sent().size(), 3u);

    s.set_clipboard = [](const std::string&) -> Result<void> {
        return std::unexpected(Error("clipboard verification mismatch"));
    };
    inject_paste(s, p);
    EXPECT_EQ(b.sink->sent().size(), 3u);
}

// The receipt hears of what took effect: presses that reached the system and pastes whose text
// is on the clipboard. A pointer move alone, a release and a refused press are no acts.
TEST(InjectorReceipt, OnlyActsThatTookEffectAreTold) {
    Bench b;
    auto s = b.session();
    std::vector<std::string> acts;
    s.note_act = [&](std::string_view line) { acts.emplace_back(line); };
    bool clipboard_ok = true;
    s.set_clipboard = [&](const std::string&) -> Result<void> {
        if (clipboard_ok) return {};
        return std::unexpected(Error("clipboard verification mismatch"));
    };
    const std::string input(RECEIPT_INPUT_LINE), clip(RECEIPT_CLIPBOARD_LINE);
    struct Step {
        InputItem item;
        std::vector<std::string> told;
        int refuse = 0;
        bool clipboard = true;
    };
    const Step steps[] = {
        {mouse("move", 0), {}},
        {key("up", "KeyA"), {}},  // nothing held: nothing sent
        {mouse("down", 0), {input}},
        {mouse("up", 0), {}},
        {key("down", "KeyA"), {input}},
        {key("down", "KeyB"), {}, 1},  // the system refused it
        {InputMsg{WheelInputMsg{0, 100}}, {input}},
        {AtomicPaste{"secret", false, true, false, false}, {clip, input}},
        {AtomicPaste{"secret", false, true, false, false}, {}, 0, false},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        acts.clear();
        b.sink->refuse_next(steps[i].refuse);
        clipboard_ok = steps[i].clipboard;
        inject_item(s, steps[i].item);
        EXPECT_EQ(acts, steps[i].told) << "step " << i;
    }
}

TEST(InjectorQueue, ClosesWhenTheLastSenderGoesAndDropsAfterTheReceiver) {
    auto [tx, rx] = InputQueue::create();
    {
        auto copy = tx;
        EXPECT_TRUE(copy.send(InputMsg{WheelInputMsg{1, 2}}));
    }
    auto tx2 = std::make_optional(std::move(tx));
    auto item = rx.recv();
    ASSERT_TRUE(item);
    tx2.reset();
    EXPECT_FALSE(rx.recv());

    auto [tx3, rx3] = InputQueue::create();
    { auto gone = std::move(rx3); }
    EXPECT_FALSE(tx3.send(InputMsg{WheelInputMsg{1, 2}}));
}

}  // namespace
}  // namespace zr
