// The search's bounds inside one folder: a folder with more entries than they allow is not
// read to its end.
#include "fleet/fleet_search.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fleet/fleet_fixture.hpp"

namespace zr::fleet {
namespace {

using namespace std::chrono_literals;

TEST(FleetSearch, EntryAndTimeBoundsHoldInsideOneFolder) {
    test::FleetHome home;
    constexpr uint64_t FILES = 5000;
    auto big = home.folder("big");
    for (uint64_t i = 0; i < FILES; ++i) {
        int fd =
            ::open((big / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const json args{{"q", "no such name"}};
    auto whole = fleet_search(args);
    ASSERT_GT(whole["scanned"].get<uint64_t>(), FILES);

    SearchBounds few;
    few.max_scanned = 1000;
    EXPECT_EQ(fleet_search_within(args, few)["scanned"], 1001);

    // A clock that moves a millisecond at each reading, with ten to spend: the budget runs out
    // a few thousand entries into the big folder.
    SearchBounds slow;
    slow.budget = 10ms;
    auto t = std::chrono::steady_clock::now();
    slow.now = [&t] { return t += 1ms; };
    auto timed = fleet_search_within(args, slow);
    EXPECT_GT(timed["scanned"].get<uint64_t>(), 0u);
    EXPECT_LT(timed["scanned"].get<uint64_t>(), FILES);
    EXPECT_EQ(timed["truncated"], false);
}

}  // namespace
}  // namespace zr::fleet
