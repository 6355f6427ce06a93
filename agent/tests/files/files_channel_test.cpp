// The files channel's replies as the data channel carries them: a listing larger than one
// message goes in parts the viewer joins back.
#include "files/files_channel.hpp"

#include <gtest/gtest.h>

namespace zr::files {
namespace {

json listing(size_t n) {
    json entries = json::array();
    for (size_t i = 0; i < n; ++i)
        entries.push_back(
            {{"dir", i % 7 == 0}, {"name", "entry-" + std::to_string(i)}, {"size", i}});
    return {
        {"t", "ls-result"}, {"path", "/home/u/big"}, {"parent", "/home/u"}, {"entries", entries}};
}

TEST(FilesChannel, ListingsLargerThanAMessageGoInParts) {
    struct Case {
        size_t entries;
        size_t limit;
        size_t parts;  // 0: more than one
    } cases[] = {
        {20000, 4 * 1024 * 1024, 1},  // fits: the reply unchanged
        {20000, 256 * 1024, 0},
        {20000, 64 * 1024, 0},
        {3, 130, 3},  // one entry a message when no two fit
        {1, 10, 1},   // a single entry is never split
    };
    for (const auto& c : cases) {
        const auto reply = listing(c.entries);
        auto parts = listing_messages(reply, c.limit);
        if (c.parts)
            EXPECT_EQ(parts.size(), c.parts) << c.entries << "/" << c.limit;
        else
            EXPECT_GT(parts.size(), 1u) << c.entries << "/" << c.limit;
        if (parts.size() == 1) {
            EXPECT_EQ(parts[0], to_compact(reply));
            continue;
        }
        json joined = json::array();
        for (size_t i = 0; i < parts.size(); ++i) {
            auto m = *parse_json(parts[i]);
            if (c.entries > 1) {
                EXPECT_LE(parts[i].size(), c.limit) << i;
            }
            EXPECT_EQ(m["t"], "ls-result");
            EXPECT_EQ(m["path"], "/home/u/big");
            EXPECT_EQ(m["parent"], "/home/u");
            EXPECT_EQ(m.value("more", false), i + 1 < parts.size()) << i;
            EXPECT_FALSE(m["entries"].empty()) << i;
            for (auto& e : m["entries"]) joined.push_back(e);
        }
        EXPECT_EQ(joined, reply["entries"]);
    }
}

}  // namespace
}  // namespace zr::files
