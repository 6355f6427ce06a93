// Log lines name a session by its first eight characters: whole characters, whatever the
// service's id is made of.
#include <gtest/gtest.h>

#include "video/video_channels.hpp"

namespace zr {
namespace {

TEST(LiveSession, ShortIdIsTheFirstEightCharacters) {
    struct Case {
        const char* id;
        const char* short_id;
    } cases[] = {
        {"0123456789abcdef", "01234567"},
        {"abc", "abc"},
        {"", ""},
        {"\xC3\xA9t\xC3\xA9-s\xC3\xA9\x61nce", "\xC3\xA9t\xC3\xA9-s\xC3\xA9\x61n"},  // été-séance
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE4\xBC\x9A\xE8\xAD\xB0\xE5\xAE\xA4\xE3"
         "\x81\xA7",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE4\xBC\x9A\xE8\xAD\xB0\xE5\xAE\xA4\xE3"
         "\x81\xA7"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {"abcdefg\xE2\x82\xAC-more", "abcdefg\xE2\x82\xAC"},  // the eighth is three bytes long
        {"abcdefg\xE2\x82", "abcdefg\xE2\x82"},  // cut short: nothing read past the end
    };
    for (const auto& c : cases) EXPECT_EQ(short_session_id(c.id), c.short_id) << c.id;
}

}  // namespace
}  // namespace zr
