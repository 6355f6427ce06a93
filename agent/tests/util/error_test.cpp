#include "util/error.hpp"

#include <gtest/gtest.h>

#include "util/error_chain.hpp"
#include "util/json.hpp"

namespace zr {
namespace {

TEST(ErrorReport, TextThenCauses) {
    EXPECT_EQ(Error("boom").report(), "Error: boom\n");
    Error e = Error("inner cause").context("middle").context("outer");
    EXPECT_EQ(e.report(), "Error: outer\n\nCaused by:\n    middle\n    inner cause\n");
    EXPECT_EQ(error_chain(e), "outer: middle: inner cause");
    EXPECT_EQ(error_chain(Error("alone")), "alone");
}

// Callers branch on the kind, never on the text; passing up a floor keeps it.
TEST(ErrorKinds, KindSurvivesContext) {
    EXPECT_TRUE(Error("plain").is(ErrorKind::other));
    Error e = Error(ErrorKind::not_found, "no such format").context("reading the clipboard");
    EXPECT_TRUE(e.is(ErrorKind::not_found));
    EXPECT_EQ(e.text(), "reading the clipboard");
    EXPECT_FALSE(Error("no such format").is(ErrorKind::not_found));
}

TEST(Json, IndentedAndCompactForms) {
    json v = json::parse(R"({"b":[1,{"z":{},"a":[]}],"a":"\u00fc/x"})");
    EXPECT_EQ(to_indented(v),
              "{\n  \"a\": \"\xc3\xbc/x\",\n  \"b\": [\n    1,\n    {\n      \"a\": [],\n"
              "      \"z\": {}\n    }\n  ]\n}");
    EXPECT_EQ(to_compact(v), "{\"a\":\"\xc3\xbc/x\",\"b\":[1,{\"a\":[],\"z\":{}}]}");
    EXPECT_EQ(to_indented(json::object()), "{}");
    EXPECT_FALSE(parse_json("{").has_value());
}

}  // namespace
}  // namespace zr
