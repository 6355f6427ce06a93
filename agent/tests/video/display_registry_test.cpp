#include "video/display_registry.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_displays.hpp"

namespace zr {
namespace {

using platform::FakeDisplays;
using platform::MonitorRect;

struct DisplayRegistry : ::testing::Test {
    std::shared_ptr<FakeDisplays> fake = std::make_shared<FakeDisplays>();
    void SetUp() override {
        platform::set_display_platform(fake);
        reset_display_registry_for_tests();
    }
    void TearDown() override {
        reset_display_registry_for_tests();
        platform::set_display_platform(nullptr);
    }
    static FakeDisplays::Entry entry(uint64_t h, std::string title, std::optional<std::string> path,
                                     MonitorRect r = {0, 0, 1920, 1080}) {
        return {{h, std::move(title), r}, std::move(path)};
    }
};

TEST_F(DisplayRegistry, StableIdsFromDevicePaths) {
    fake->set({entry(0x10, "DISPLAY1", "\\\\?\\DISPLAY#ABC#1"),
               entry(0x20, "DISPLAY2", "\\\\?\\display#abc#1"),  // same path in another case
               entry(0x30, "DISPLAY3", "path-3"),
               entry(0x10, "DISPLAY1", "\\\\?\\DISPLAY#ABC#1"),  // a duplicate handle
               entry(0x1234567890, "", std::nullopt, {5, 6, -7, 8})});
    auto list = enumerate_displays();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].stable_id, "ephemeral-collision:0000000000000010");
    EXPECT_EQ(list[1].stable_id, "ephemeral-collision:0000000000000020");
    EXPECT_EQ(list[2].stable_id, "win-monitor:" + fnv1a_hex("path-3"));
    EXPECT_EQ(list[3].stable_id, "ephemeral-win:0000001234567890");
    EXPECT_EQ(list[3].display_name, "Display " + std::to_string(0x34567890u));
    EXPECT_EQ(list[3].target_id, 0x34567890u);
    EXPECT_EQ(list[3].width, 0u);  // a negative width counts as 0
    EXPECT_EQ(list[3].height, 8u);
    EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
    EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");

    // The same path in any case gives the same id.
    fake->set({entry(0x10, "A", "Some\\Path")});
    auto a = enumerate_displays();
    fake->set({entry(0x99, "A", "some\\path")});
    EXPECT_EQ(a.at(0).stable_id, enumerate_displays().at(0).stable_id);

    fake->set_supported(false);
    EXPECT_TRUE(enumerate_displays().empty());
    EXPECT_FALSE(valid_stable_id(""));
    EXPECT_FALSE(valid_stable_id(std::string(129, 'a')));
    EXPECT_FALSE(valid_stable_id("a b"));
    EXPECT_TRUE(valid_stable_id("win-monitor:0123~_."));
}

TEST_F(DisplayRegistry, CacheFollowsMonitorSetOnlyWhenNoCaptureRuns) {
    fake->set({entry(1, "one", "p1")});
    record_monitor_baseline();
    ASSERT_EQ(list_displays().size(), 1u);

    fake->set({entry(1, "one", "p1"), entry(2, "two", "p2", {1920, 0, 1280, 1024})});
    note_capture_started();
    rescan_displays();
    EXPECT_EQ(list_displays().size(), 1u);  // deferred while capture runs
    note_capture_stopped();
    rescan_displays();
    EXPECT_EQ(list_displays().size(), 1u);  // and for a moment after it stopped
    reset_display_registry_for_tests();     // forget the stop time and the cache
    fake->set({entry(1, "one", "p1")});
    record_monitor_baseline();
    fake->set({entry(1, "one", "p1"), entry(2, "two", "p2", {1920, 0, 1280, 1024})});
    rescan_displays();
    auto list = list_displays();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].display_name, "two");

    // An empty set (enumeration failed) leaves the cache alone.
    fake->set({});
    rescan_displays();
    EXPECT_EQ(list_displays().size(), 2u);
}

TEST_F(DisplayRegistry, JsonFormsRectAndForeground) {
    fake->set(
        {entry(1, "one", "p1", {0, 0, 1920, 1080}), entry(2, "two", "p2", {1920, 0, 1280, 1024})});
    auto list = list_displays();
    EXPECT_EQ(to_compact(hello_display_list(list)),
              R"([{"h":1080,"id":")" + list[0].stable_id +
                  R"(","modes":[],"name":"one","w":1920},{"h":1024,"id":")" + list[1].stable_id +
                  R"(","modes":[],"name":"two","w":1280}])");
    auto r = display_rect(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->x, 1920);
    EXPECT_EQ(r->width, 1280);
    EXPECT_FALSE(display_rect(2));

    // The live form follows a size change; a rectangle that does not answer falls back.
    fake->set({entry(1, "one", "p1", {0, 0, 2560, 1440}), entry(2, "two", "p2", {0, 0, 0, 1024})});
    auto live = display_list_json(list);
    EXPECT_EQ(live[0]["w"], 2560);
    EXPECT_EQ(live[1]["w"], 1280);
    EXPECT_EQ(hello_display_list(list)[0]["w"], 1920);

    EXPECT_FALSE(foreground_monitor());
    fake->set_foreground(2);
    EXPECT_EQ(foreground_monitor(), std::make_pair(list[1].stable_id, size_t(1)));
    fake->set_foreground(77);
    EXPECT_FALSE(foreground_monitor());
}

}  // namespace
}  // namespace zr
