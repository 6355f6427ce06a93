#include "session/clipboard_forwarding.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace zr {
namespace {

TEST(ClipboardForwarding, ImagesGoOutInPiecesOf16000WithTheLastFlagged) {
    struct Case {
        size_t png;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {0, {1}},
        {1, {2}},
        {16000, {16001}},
        {16001, {16001, 2}},
        {32000, {16001, 16001}},
        {40000, {16001, 16001, 8001}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.png);
        std::vector<uint8_t> png(c.png);
        for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<uint8_t>(i * 7);
        size_t n = clipboard_blob_piece_count(png.size());
        ASSERT_EQ(n, c.sizes.size());
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < n; ++i) {
            auto piece = clipboard_blob_piece(png, i);
            EXPECT_EQ(piece.size(), c.sizes[i]);
            EXPECT_EQ(piece[0], i + 1 == n ? 1 : 0);
            joined.insert(joined.end(), piece.begin() + 1, piece.end());
        }
        EXPECT_EQ(joined, png);
    }
}

TEST(ClipboardForwarding, TextMessageKeepsTheTextWhole) {
    for (std::string t : {"abc", "say \"hi\"\\ \n\tnext\x01", "é ✓"}) {
        auto j = parse_json(clipboard_text_message(t));
        ASSERT_TRUE(j);
        EXPECT_EQ(*j, (json{{"t", "clipboard"}, {"text", t}}));
    }
    EXPECT_EQ(clipboard_text_message("abc"), R"({"t":"clipboard","text":"abc"})");
}

// A channel whose state the test sets; it records what was sent while open.
struct Channel {
    ChannelReady state = ChannelReady::connecting;
    std::vector<std::string> texts;
    std::vector<std::vector<uint8_t>> binaries;
    TextChannel text() {
        return {[this] { return state; },
                [this](std::string_view s) -> Result<void> {
                    if (state != ChannelReady::open) return fail("not open");
                    texts.emplace_back(s);
                    return {};
                }};
    }
    BinaryChannel binary() {
        return {[this] { return state; },
                [this](std::span<const uint8_t> d) -> Result<void> {
                    if (state != ChannelReady::open) return fail("not open");
                    binaries.emplace_back(d.begin(), d.end());
                    return {};
                }};
    }
};

TEST(ClipboardForwarding, ValuesBeforeTheChannelOpensAreDroppedAndAClosedChannelEndsTheTasks) {
    boost::asio::io_context io;
    Channel ch;
    auto texts = Broadcast<std::string>::create(8);
    auto images = Broadcast<ClipboardPng>::create(2);
    bool text_ended = false, image_ended = false;
    boost::asio::co_spawn(io, clipboard_forwarder(texts->subscribe(), ch.text(), "s1"),
                          [&](std::exception_ptr) { text_ended = true; });
    boost::asio::co_spawn(io, blob_forwarder(images->subscribe(), ch.binary(), "s1"),
                          [&](std::exception_ptr) { image_ended = true; });
    io.poll();
    texts->publish("early");
    images->publish(std::make_shared<const std::vector<uint8_t>>(10, 1));
    io.poll();
    EXPECT_FALSE(text_ended);
    EXPECT_FALSE(image_ended);
    ch.state = ChannelReady::open;
    texts->publish("later");
    images->publish(std::make_shared<const std::vector<uint8_t>>(20000, 2));
    io.poll();
    EXPECT_EQ(ch.texts, (std::vector<std::string>{R"({"t":"clipboard","text":"later"})"}));
    ASSERT_EQ(ch.binaries.size(), 2u);
    EXPECT_EQ(ch.binaries[1].size(), 4001u);
    ch.state = ChannelReady::closed;
    texts->publish("after");
    images->publish(std::make_shared<const std::vector<uint8_t>>(5, 3));
    io.poll();
    EXPECT_TRUE(text_ended);
    EXPECT_TRUE(image_ended);
    EXPECT_EQ(texts->receiver_count(), 0u);
    EXPECT_EQ(images->receiver_count(), 0u);
}

}  // namespace
}  // namespace zr
