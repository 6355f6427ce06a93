// The X11 clipboard on a private screen: our own text makes the round trip through the server
// (large texts in pieces), other programs' text and PNG images are read, and an empty or silent
// clipboard fails instead of hanging.
#include <gtest/gtest.h>

#include <cstdlib>

#include "control/clipboard_hub.hpp"
#include "platform/clipboard.hpp"
#include "support/own_xvfb.hpp"
// Last: Xlib defines names (None, Bool) that the headers above use.
#include "platform/x11_clip_owner.hpp"

namespace zr {
namespace {

struct X11ClipboardTest : ::testing::Test {
    testing::OwnXvfb x{"320x240x24"};
    void SetUp() override {
        ASSERT_TRUE(x.ok());
        setenv("DISPLAY", x.display().c_str(), 1);
    }
    // Our connections go before the screen does.
    void TearDown() override { platform::set_clipboard(nullptr); }
};

TEST_F(X11ClipboardTest, WrittenTextIsReadBackWholeAlsoInPieces) {
    auto cb = platform::clipboard();
    auto empty = cb->read_text();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "the clipboard is empty");
    std::string big(600 * 1024, 'x');
    for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    for (const std::string& t : {std::string("héllo \"there\"\n"), big}) {
        ASSERT_TRUE(cb->write_text(t));
        auto back = cb->read_text();
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(back->size(), t.size());
        EXPECT_TRUE(*back == t);
    }
    // Our text is no image.
    auto img = cb->read_image();
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().text(), "the clipboard holds no image");
}

TEST_F(X11ClipboardTest, AnotherProgramsTextAndImageAreRead) {
    auto cb = platform::clipboard();
    {
        testing::X11ClipOwner owner("UTF8_STRING", "copied elsewhere");
        ASSERT_TRUE(owner.owns());
        auto t = cb->read_text();
        ASSERT_TRUE(t) << t.error().text();
        EXPECT_EQ(*t, "copied elsewhere");
    }
    std::vector<uint8_t> rgba(5 * 3 * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 13);
    auto png = encode_png(5, 3, rgba);
    ASSERT_TRUE(png);
    testing::X11ClipOwner owner("image/png", std::string(png->begin(), png->end()));
    auto img = cb->read_image();
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->width, 5u);
    EXPECT_EQ(img->height, 3u);
    EXPECT_EQ(img->rgba, rgba);
    auto t = cb->read_text();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "the clipboard holds no text");
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersIsGivenUpOn) {
    testing::X11ClipOwner owner("UTF8_STRING", "never sent", false);
    ASSERT_TRUE(owner.owns());
    auto t = platform::clipboard()->read_text();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "the clipboard's owner did not answer");
}

}  // namespace
}  // namespace zr
