#include "control/clipboard_hub.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include "platform/fake/fake_clipboard.hpp"

namespace zr {
namespace {

using platform::ClipboardImage;
using platform::fake::FakeClipboard;

std::vector<std::string> drain(BroadcastReceiver<std::string>& rx) {
    std::vector<std::string> out;
    while (auto r = rx.try_recv())
        if (r->status == RecvStatus::value) out.push_back(*r->value);
    return out;
}

size_t drain_count(BroadcastReceiver<ClipboardPng>& rx, ClipboardPng* last = nullptr) {
    size_t n = 0;
    while (auto r = rx.try_recv())
        if (r->status == RecvStatus::value) {
            ++n;
            if (last) *last = *r->value;
        }
    return n;
}

ClipboardImage image(uint64_t w, uint64_t h, uint8_t seed = 7) {
    ClipboardImage i{w, h, std::vector<uint8_t>(w * h * 4)};
    for (size_t k = 0; k < i.rgba.size(); ++k) i.rgba[k] = static_cast<uint8_t>(k * 31 + seed);
    return i;
}

TEST(ClipboardHub, ReadsNothingWhileNobodySubscribes) {
    ClipboardHub hub;
    FakeClipboard cb;
    cb.copy_text("words");
    cb.copy_image(image(2, 2));
    clipboard_watch_round(hub, cb);
    EXPECT_EQ(cb.text_reads(), 0);
    EXPECT_EQ(cb.image_reads(), 0);
    auto texts = hub.text_changes->subscribe();
    clipboard_watch_round(hub, cb);
    EXPECT_EQ(cb.text_reads(), 1);
    EXPECT_EQ(cb.image_reads(), 0);
}

TEST(ClipboardHub, PublishesEachNewTextOnceAndNotWhatAViewerWrote) {
    ClipboardHub hub;
    FakeClipboard cb;
    auto rx = hub.text_changes->subscribe();
    cb.copy_text("one");
    clipboard_watch_round(hub, cb);
    clipboard_watch_round(hub, cb);
    cb.copy_text("");
    clipboard_watch_round(hub, cb);
    cb.copy_text(std::nullopt);
    clipboard_watch_round(hub, cb);
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"one"}));

    ASSERT_TRUE(clipboard_set_verified(hub, cb, "from the viewer", [](auto) {}));
    clipboard_watch_round(hub, cb);
    EXPECT_TRUE(drain(rx).empty());
    // The user copies something else, then the viewer's text again: both are news.
    cb.copy_text("other");
    clipboard_watch_round(hub, cb);
    cb.copy_text("from the viewer");
    clipboard_watch_round(hub, cb);
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"other", "from the viewer"}));
}

TEST(ClipboardHub, VerifiedWriteRetriesAndSaysWhatFailed) {
    struct Case {
        const char* name;
        int failing_writes;
        bool mangle;
        std::optional<std::string> error;
        int writes;
    };
    const Case cases[] = {
        {"first try", 0, false, std::nullopt, 1},
        {"two busy writes", 2, false, std::nullopt, 3},
        {"always busy", 3, false, "clipboard write failed: the clipboard is busy", 3},
        {"read back differs", 0, true, "clipboard verification mismatch", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardHub hub;
        FakeClipboard cb;
        cb.fail_next_writes(c.failing_writes);
        cb.mangle_reads(c.mangle);
        std::vector<std::chrono::milliseconds> pauses;
        auto r = clipboard_set_verified(hub, cb, "text", [&](auto d) { pauses.push_back(d); });
        EXPECT_EQ(cb.writes(), c.writes);
        EXPECT_EQ(pauses.size(), static_cast<size_t>(c.writes - 1));
        for (auto p : pauses) EXPECT_EQ(p, std::chrono::milliseconds(8));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), *c.error);
            EXPECT_EQ(hub.last_clipboard_text(), "");
        } else {
            EXPECT_TRUE(r);
            EXPECT_EQ(hub.last_clipboard_text(), "text");
        }
    }
    // Nothing to read back is its own failure.
    FakeClipboard silent;
    silent.fail_reads("the clipboard's owner did not answer");
    ClipboardHub hub;
    auto r = clipboard_set_verified(hub, silent, "x", [](auto) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "clipboard verification failed: the clipboard's owner did not answer");
}

TEST(ClipboardHub, ImagesArePublishedAsPngOncePerChange) {
    ClipboardHub hub;
    FakeClipboard cb;
    auto rx = hub.image_changes->subscribe();
    auto img = image(3, 2);
    cb.copy_image(img);
    clipboard_watch_round(hub, cb);
    clipboard_watch_round(hub, cb);
    ClipboardPng png;
    ASSERT_EQ(drain_count(rx, &png), 1u);
    png_image back{};
    back.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&back, png->data(), png->size()));
    back.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(back));
    ASSERT_TRUE(png_image_finish_read(&back, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(back.width, 3u);
    EXPECT_EQ(back.height, 2u);
    EXPECT_EQ(pixels, img.rgba);

    // A change in any byte is a new image, also one that a sampled hash would not see.
    auto big = image(64, 64);
    cb.copy_image(big);
    clipboard_watch_round(hub, cb);
    big.rgba[5] ^= 0xFF;
    cb.copy_image(big);
    clipboard_watch_round(hub, cb);
    EXPECT_EQ(drain_count(rx), 2u);

    // Too few bytes: remembered, skipped, and not tried again while it stays.
    ClipboardImage short_one{2, 2, std::vector<uint8_t>(15, 9)};
    cb.copy_image(short_one);
    clipboard_watch_round(hub, cb);
    clipboard_watch_round(hub, cb);
    EXPECT_EQ(drain_count(rx), 0u);
    cb.copy_image(ClipboardImage{0, 4, {}});
    clipboard_watch_round(hub, cb);
    EXPECT_EQ(drain_count(rx), 0u);
}

TEST(ClipboardHub, FingerprintCoversSizeAndEveryByte) {
    auto a = image(16, 16);
    uint64_t f = image_fingerprint(16, 16, a.rgba);
    EXPECT_NE(f, 0u);
    EXPECT_EQ(f, image_fingerprint(16, 16, a.rgba));
    EXPECT_NE(f, image_fingerprint(8, 32, a.rgba));
    for (size_t at : {size_t{0}, size_t{1}, a.rgba.size() / 2 + 1, a.rgba.size() - 1}) {
        auto b = a.rgba;
        b[at] ^= 1;
        EXPECT_NE(f, image_fingerprint(16, 16, b)) << at;
    }
}

}  // namespace
}  // namespace zr
