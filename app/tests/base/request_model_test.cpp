#include "base/request_model.hpp"

#include <gtest/gtest.h>

namespace vemto {
namespace {

const char* const ALL_NAMES =
    "`status`, `signIn`, `signOut`, `startAgent`, `stopAgent`, `startMayday`, `maydayStatus`, "
    "`respondMayday`, `rotateMayday`, `stopMayday`, `openMaydayScanner`, `hosts`, `removeHost`, "
    "`powerHost`, `openViewer`, `setAutostart`, `fleet`";

struct Refused {
    const char* text;
    std::string error;
};

TEST(RequestModel, RefusalsNameWhatWasWrongAndWhere) {
    const Refused cases[] = {
        {R"({"id":5,"cmd":"Status"})", std::string("unknown variant `Status`, expected one of ") +
                                           ALL_NAMES + " at line 1 column 22"},
        {R"({"id":5})", "missing field `cmd` at line 1 column 8"},
        {R"({"id":5,"cmd":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 15"},
        {R"({"cmd":"status","cmd":"hosts"})", "duplicate field `cmd` at line 1 column 21"},
        {R"({"cmd":"signIn"})", "missing field `email`"},
        {R"({"cmd":"signIn","password":"p","name":"n"})", "missing field `email`"},
        {R"({"cmd":"signIn","email":"a","email":"b","password":"p","name":"n"})",
         "duplicate field `email`"},
        {R"({"cmd":"respondMayday","requestId":"r","approvalNonce":"n","stage":"view","allow":true,"generation":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"cmd":"respondMayday","requestId":"r","approvalNonce":"n","stage":"view","allow":true,"generation":3.0})",
         "invalid type: floating point `3.0`, expected u64"},
        {R"({"cmd":"respondMayday","requestId":"r","approvalNonce":"n","stage":"view","allow":"true","generation":3})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"cmd":"setAutostart","on":null})", "invalid type: null, expected a boolean"},
        {R"({"cmd":"removeHost","deviceId":[1]})", "invalid type: sequence, expected a string"},
        {R"({"cmd":"status"} {"cmd":"status"})", "trailing characters at line 1 column 18"},
        {"5", "invalid type: integer `5`, expected internally tagged enum Req at line 1 column 1"},
        {"\"x\"",
         "invalid type: string \"x\", expected internally tagged enum Req at line 1 column 3"},
        {"\n  {\"id\":1}", "missing field `cmd` at line 2 column 10"},
        {R"(["status",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["signIn","a"])",
         "invalid length 1, expected struct variant Req::SignIn with 3 elements"},
        {R"(["startMayday"])",
         "invalid length 0, expected struct variant Req::StartMayday with 1 element"},
        {R"(["startMayday","view","x"])", "invalid length 2, expected 1 element in sequence"},
        {"[]", "missing field `cmd` at line 1 column 2"},
        {R"(["Nope"])", std::string("unknown variant `Nope`, expected one of ") + ALL_NAMES +
                            " at line 1 column 7"},
        // Numbers past a double's range: the reader throws another kind of exception for them.
        {R"({"id":7,"cmd":"status","x":1e400})", "number overflow parsing '1e400'"},
        {R"(["fleet","wake",-1e400])", "number overflow parsing '-1e400'"},
    };
    for (const auto& c : cases) {
        auto r = read_request(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(RequestModel, ReadsEachFormItAccepts) {
    auto status = read_request(R"({"id":5,"cmd":"status","extra":1})");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, Req::Kind::Status);

    auto respond = read_request(
        R"({"allow":false,"generation":3,"stage":"control","approvalNonce":"n","requestId":"r","cmd":"respondMayday","id":2})");
    ASSERT_TRUE(respond) << respond.error();
    EXPECT_EQ(respond->kind, Req::Kind::RespondMayday);
    EXPECT_EQ(respond->generation, 3u);
    EXPECT_EQ(respond->stage, "control");
    EXPECT_FALSE(respond->allow);

    auto fleet = read_request(R"({"id":1,"cmd":"fleet","op":"stats","body":null})");
    ASSERT_TRUE(fleet);
    EXPECT_TRUE(fleet->body.is_null());
    EXPECT_EQ(fleet->op, "stats");

    auto power = read_request(R"(["powerHost","abc","lock"])");
    ASSERT_TRUE(power);
    EXPECT_EQ(power->kind, Req::Kind::PowerHost);
    EXPECT_EQ(power->device_id, "abc");
    EXPECT_EQ(power->action, "lock");
    EXPECT_TRUE(read_request(R"(["status"])"));

    // A command without fields ignores any member, whatever its value.
    EXPECT_TRUE(read_request(R"({"cmd":"hosts","email":5,"cmd2":[]})"));
    // An escaped key is the same name.
    EXPECT_TRUE(read_request(R"({"c\u006dd":"signOut"})"));
}

TEST(RequestModel, NestingStopsAtTheRecursionLimit) {
    auto nested = [](int levels) {
        std::string inner(levels - 1, '[');
        inner += std::string(levels - 1, ']');
        return R"({"cmd":"fleet","op":"x","body":)" + inner + "}";
    };
    EXPECT_TRUE(read_request(nested(127)));
    auto deep = read_request(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 158");
}

TEST(RequestModel, RequestIdIsZeroUnlessANonNegativeInteger) {
    struct {
        const char* text;
        std::uint64_t id;
    } cases[] = {
        {R"({"id":5,"cmd":"x"})", 5},
        {R"({"id":18446744073709551615})", 18446744073709551615u},
        {R"({"id":-3})", 0},
        {R"({"id":2.5})", 0},
        {R"({"id":"7"})", 0},
        {R"({"cmd":"status"})", 0},
        {"hello", 0},
        {R"({"id":5} {"id":6})", 0},
        {"[1]", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(request_id(c.text), c.id) << c.text;
}

}  // namespace
}  // namespace vemto
