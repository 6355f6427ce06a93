#include "control/input_message.hpp"

#include <gtest/gtest.h>

namespace zr {
namespace {

std::optional<InputItem> parse(std::string_view s, bool is_text = true, bool paste = true) {
    return parse_input_message(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                               is_text, paste);
}

InputItem mouse(std::string a, int64_t b, double x, double y) {
    return InputMsg{MouseInputMsg{a, b, x, y}};
}
InputItem key(std::string a, std::string c, std::string k = "", bool meta = false,
              bool ctrl = false) {
    return InputMsg{KeyInputMsg{a, c, k, meta, ctrl, false, false}};
}

TEST(InputMessage, AcceptedForms) {
    struct Case {
        std::string text;
        InputItem want;
    };
    const Case cases[] = {
        {R"({"type":"mouse","action":"move","x":0.5,"y":0.5})", mouse("move", 0, 0.5, 0.5)},
        {R"({"type":"mouse","action":"down","button":3,"x":0,"y":1})", mouse("down", 3, 0, 1)},
        {R"({"type":"mouse","action":"click","x":1,"y":1,"extra":null})", mouse("click", 0, 1, 1)},
        {R"({"type":"wheel","dx":0,"dy":100,"deltaMode":0})", InputMsg{WheelInputMsg{0, 100}}},
        {R"({"type":"key","action":"down","code":"Enter"})", key("down", "Enter")},
        {R"( {"type":"key","action":"up","code":"KeyA","key":"a","meta":true,"ctrl":true} )",
         key("up", "KeyA", "a", true, true)},
        {R"(["mouse","move",0,0.25,0.75])", mouse("move", 0, 0.25, 0.75)},
        {R"(["key","up","Enter"])", key("up", "Enter")},
        {R"(["wheel",1,-2])", InputMsg{WheelInputMsg{1, -2}}},
        // The last of a repeated name counts.
        {R"({"type":"paste","type":"key","action":"down","code":"Enter"})", key("down", "Enter")},
        {R"({"type":"paste","text":"héllo","action":"down","code":"KeyV","key":"","meta":false,"ctrl":true,"alt":false,"shift":false})",
         AtomicPaste{"héllo", false, true, false, false}},
    };
    for (auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(InputMessage, Dropped) {
    const std::string cases[] = {
        "",
        "not json",
        R"({"type":"mouse","action":"move","x":0.5,"y":0.5} x)",
        R"({"type":"Mouse","action":"move","x":0.5,"y":0.5})",
        R"({"action":"move","x":0.5,"y":0.5})",
        R"({"type":1})",
        R"({"type":"mouse","action":"move","x":0.5})",
        R"({"type":"mouse","action":"move","button":1.0,"x":0.5,"y":0.5})",
        R"({"type":"mouse","action":"move","button":"1","x":0.5,"y":0.5})",
        R"({"type":"mouse","action":"move","button":9223372036854775808,"x":0.5,"y":0.5})",
        R"({"type":"mouse","action":"move","x":"0.5","y":0.5})",
        R"({"type":"key","action":"down","code":"Enter","key":null})",
        R"({"type":"key","action":"down"})",
        R"({"type":"wheel","dx":1})",
        R"(["key","down"])",
        R"(["mouse","move",0,0.25,0.75,1])",
        R"(["paste","x"])",
        R"([])",
        R"(42)",
        // Paste requests outside the acceptance rule.
        R"({"type":"paste","text":"a","action":"down","code":"KeyV","key":"v","meta":false,"ctrl":true,"alt":false,"shift":false})",
        R"({"type":"paste","text":"a","action":"down","code":"KeyC","key":"","meta":false,"ctrl":true,"alt":false,"shift":false})",
        R"({"type":"paste","text":"a","action":"up","code":"KeyV","key":"","meta":false,"ctrl":true,"alt":false,"shift":false})",
        R"({"type":"paste","text":"","action":"down","code":"KeyV","key":"","meta":false,"ctrl":true,"alt":false,"shift":false})",
        R"({"type":"paste","text":"a","action":"down","code":"KeyV","key":"","meta":false,"ctrl":true,"alt":false})",
        R"({"type":"paste","text":"a","action":"down","code":"KeyV","key":"","meta":false,"ctrl":true,"alt":false,"shift":false,"x":1})",
    };
    for (auto& c : cases) EXPECT_FALSE(parse(c)) << c;
}

TEST(InputMessage, TextOnlyLengthLimitAndPasteGrant) {
    std::string valid = R"({"type":"mouse","action":"move","x":0.5,"y":0.5})";
    EXPECT_FALSE(parse(valid, false));
    // Padding with blanks keeps the JSON valid at any length.
    std::string at_limit = valid + std::string(MAX_INPUT_MESSAGE - valid.size(), ' ');
    EXPECT_TRUE(parse(at_limit));
    EXPECT_FALSE(parse(at_limit + " "));

    std::string paste =
        R"({"type":"paste","text":"x","action":"down","code":"KeyV","key":"","meta":false,"ctrl":true,"alt":false,"shift":false})";
    EXPECT_TRUE(parse(paste, true, true));
    EXPECT_FALSE(parse(paste, true, false));  // and not read as a key event either
}

}  // namespace
}  // namespace zr
