#include "fleet/receipts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "fleet/fleet_fixture.hpp"

namespace zr::fleet {
namespace {

using test::FleetHome;
namespace fs = std::filesystem;

TEST(CanonicalJson, NumbersStringsAndKeyOrder) {
    struct Case {
        json value;
        std::string text;
    };
    const Case cases[] = {
        {nullptr, "null"},
        {true, "true"},
        {json::parse("0"), "0"},
        {json::parse("-12"), "-12"},
        {json::parse("18446744073709551615"), "18446744073709551615"},
        {json::parse("-9223372036854775808"), "-9223372036854775808"},
        {json::parse("1.0"), "1.0"},
        {json::parse("0.0"), "0.0"},
        {json::parse("-0.0"), "-0.0"},
        {json::parse("12.34"), "12.34"},
        {json::parse("0.001234"), "0.001234"},
        {json::parse("1e-5"), "0.00001"},
        {json::parse("1e-7"), "1e-7"},
        {json::parse("1.5e-6"), "1.5e-6"},
        {json::parse("1e15"), "1000000000000000.0"},
        {json::parse("1e16"), "1e16"},
        {json::parse("1e30"), "1e30"},
        {json::parse("-1.234e33"), "-1.234e33"},
        {json::parse("0.1"), "0.1"},
        {json::parse("123456.789"), "123456.789"},
        // Beyond 64 bits an integer reads as a double.
        {json::parse("18446744073709551616"), "1.8446744073709552e19"},
        {json("q\"b\\s\b\t\n\f\r\x01\x1f/é"), R"("q\"b\\s\b\t\n\f\r\u0001\u001f/é")"},
        {json::parse(R"({"b":[1,{"z":1,"a":2}],"a":"x","B":null,"ab":1,"é":0})"),
         R"({"B":null,"a":"x","ab":1,"b":[1,{"a":2,"z":1}],"é":0})"},
        {json::parse(" [ ] "), "[]"},
        {json::parse(" { } "), "{}"},
    };
    for (auto& c : cases) EXPECT_EQ(canonical_json(c.value), c.text) << c.value.dump();
}

TEST(ReceiptBinding, DigestCoversThePayloadOnly) {
    auto b = receipt_binding("exec", json::object());
    EXPECT_EQ(
        canonical_json(b),
        R"({"op":"exec","requestSha256":"44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","schema":2})");
    auto with_keys = receipt_binding(
        "exec",
        json::parse(
            R"({"idempotencyKey":"k","_idempotencyNamespace":"n","b":null,"a":[1,2.5,"x"]})"));
    EXPECT_EQ(with_keys["requestSha256"],
              "ebeb83367f9695ff5ceeebf14323134c890fc30c03843f006fdfd18fcb15957f");
    EXPECT_TRUE(same_binding(with_keys,
                             receipt_binding("exec", json::parse(R"({ "a" : [1, 2.5, "x"], "b":null,
        "idempotencyKey":"other"})"))));
    EXPECT_FALSE(same_binding(receipt_binding("exec", json::parse(R"({"n":1})")),
                              receipt_binding("exec", json::parse(R"({"n":1.0})"))));
    EXPECT_FALSE(same_binding(receipt_binding("exec", json::object()),
                              receipt_binding("kill", json::object())));
    // The schema number's kind counts too.
    json b2 = b;
    b2["schema"] = 2.0;
    EXPECT_FALSE(same_binding(b, b2));
    EXPECT_EQ(receipt_stem("dev-1", "legacy-server", "k1"),
              "4f6fb17029b94dd73f0571b7ba1eb0c444f016fb84ab6072d360510a3476e916");
}

class Receipts : public ::testing::Test {
  protected:
    FleetHome home;
    std::atomic<int> runs{0};

    json run(const json& args, std::string op = "exec", json reply = json{{"ok", true}}) {
        return with_idempotency(op, args, home.receipts(), [&, reply](const json&) {
            ++runs;
            json r = reply;
            r["run"] = runs.load();
            return r;
        });
    }
    static json req(std::string key, json extra = json::object()) {
        extra["idempotencyKey"] = std::move(key);
        return extra;
    }
    fs::path record(const std::string& device, const std::string& key, const char* ext,
                    const std::string& ns = LEGACY_NAMESPACE) const {
        return home.receipts() / (receipt_stem(device, ns, key) + ext);
    }
};

TEST_F(Receipts, KeyIsRequiredAndBounded) {
    const json refused[] = {
        json::object(),
        json(nullptr),
        json("k"),
        json::array({"k"}),
        json{{"idempotencyKey", 7}},
        json{{"idempotencyKey", ""}},
        json{{"idempotencyKey", std::string(161, 'k')}},
        // 81 two-byte characters: 162 bytes although fewer than 160 characters.
        json{{"idempotencyKey",
              [] {
                  std::string s;
                  for (int i = 0; i < 81; ++i) s += "é";
                  return s;
              }()}},
    };
    for (auto& args : refused)
        EXPECT_EQ(run(args), (json{{"error", KEY_REQUIRED_ERROR}})) << args.dump();
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(fs::exists(home.receipts()));  // nothing read or written
    EXPECT_EQ(run(req(std::string(160, 'k')))["run"], 1);
    std::string accented;
    for (int i = 0; i < 80; ++i) accented += "é";
    EXPECT_EQ(run(req(accented))["run"], 2);
}

TEST_F(Receipts, RepeatsReplayConflictOrRunPerNamespaceAndDevice) {
    json first = run(req("k1", {{"cmd", "echo hi"}, {"n", 1}}));
    EXPECT_EQ(first, (json{{"ok", true}, {"run", 1}}));
    // Member order and white space do not matter; bad namespaces mean "legacy-server".
    for (json ns :
         {json(nullptr), json(""), json(5), json(std::string(257, 'n')), json("legacy-server")}) {
        auto again = json::parse(R"({ "n" : 1, "cmd":"echo hi", "idempotencyKey":"k1" })");
        again["_idempotencyNamespace"] = ns;
        EXPECT_EQ(run(again), first) << ns.dump();
    }
    EXPECT_EQ(runs, 1);
    for (json changed :
         {req("k1", {{"cmd", "echo hi"}, {"n", 1.0}}), req("k1", {{"cmd", "echo ho"}, {"n", 1}}),
          req("k1", {{"cmd", "echo hi"}})}) {
        EXPECT_EQ(run(changed), idempotency_conflict()) << changed.dump();
    }
    EXPECT_EQ(run(req("k1", {{"cmd", "echo hi"}, {"n", 1}}), "kill"), idempotency_conflict());
    EXPECT_EQ(runs, 1);

    auto other_ns = req("k1", {{"cmd", "echo hi"}, {"n", 1}});
    other_ns["_idempotencyNamespace"] = "tenant-b";
    EXPECT_EQ(run(other_ns)["run"], 2);
    EXPECT_EQ(run(other_ns)["run"], 2);
    // Enrolling changes the device id: earlier receipts no longer match.
    home.enroll_as("dev-9");
    EXPECT_EQ(run(req("k1", {{"cmd", "echo hi"}, {"n", 1}}))["run"], 3);
    EXPECT_TRUE(fs::exists(record("dev-9", "k1", ".result")));
    EXPECT_TRUE(fs::exists(record(UNENROLLED_DEVICE, "k1", ".result")));
    EXPECT_TRUE(fs::exists(record(UNENROLLED_DEVICE, "k1", ".pending", "tenant-b")));
}

TEST_F(Receipts, ErrorRepliesAreStoredAndReplayed) {
    json err{{"error", "no command"}};
    EXPECT_EQ(run(req("e"), "exec", err), (json{{"error", "no command"}, {"run", 1}}));
    EXPECT_EQ(run(req("e"), "exec", err), (json{{"error", "no command"}, {"run", 1}}));
    EXPECT_EQ(runs, 1);
}

TEST_F(Receipts, RecordsOnDiskAndWhatMissingOrBrokenRecordsMean) {
    auto args = req("k2", {{"pid", 4242}});
    run(args, "kill");
    auto pending = record(UNENROLLED_DEVICE, "k2", ".pending");
    auto result = record(UNENROLLED_DEVICE, "k2", ".result");
    auto binding = canonical_json(receipt_binding("kill", args));
    std::string pending_text = FleetHome::read(pending);
    EXPECT_TRUE(pending_text.starts_with(R"({"at":)")) << pending_text;
    EXPECT_TRUE(pending_text.ends_with(R"(,"binding":)" + binding + "}")) << pending_text;
    EXPECT_EQ(FleetHome::read(result),
              R"({"binding":)" + binding + R"(,"value":{"ok":true,"run":1}})");
    EXPECT_EQ(FleetHome::mode_of(home.receipts()), 0700u);
    EXPECT_EQ(FleetHome::mode_of(pending), 0600u);
    EXPECT_EQ(FleetHome::mode_of(result), 0600u);
    EXPECT_EQ(home.receipt_names().size(), 2u);  // no temporary file left

    // A result that cannot be read may stand for a run that happened: not run again.
    std::ofstream(result) << "{not json";
    EXPECT_EQ(run(args, "kill"), completion_uncertain());
    std::ofstream(result) << R"({"binding":)" + binding + "}";
    EXPECT_EQ(run(args, "kill"), completion_uncertain());
    // A readable result with another binding is a conflict.
    std::ofstream(result)
        << R"({"binding":{"op":"kill","requestSha256":"00","schema":2},"value":{}})";
    EXPECT_EQ(run(args, "kill"), idempotency_conflict());
    fs::remove(result);
    EXPECT_EQ(run(args, "kill"), completion_uncertain());
    EXPECT_EQ(run(req("k2", {{"pid", 1}}), "kill"), idempotency_conflict());
    std::ofstream(pending) << "garbage";
    EXPECT_EQ(run(args, "kill"), idempotency_conflict());
    fs::remove(pending);
    EXPECT_EQ(run(args, "kill")["run"], 2);
    EXPECT_EQ(runs, 2);
}

TEST_F(Receipts, ResultThatCannotBeStoredStillAnswersAndLaterRepeatsAreUncertain) {
    auto args = req("k3");
    // After the reservation something takes the result's place: the rename over it fails.
    auto blocked = with_idempotency("exec", args, home.receipts(), [&](const json&) {
        ++runs;
        fs::create_directories(record(UNENROLLED_DEVICE, "k3", ".result"));
        return json{{"ok", true}};
    });
    EXPECT_EQ(blocked, (json{{"ok", true}}));
    EXPECT_EQ(run(args), completion_uncertain());
    EXPECT_EQ(runs, 1);
    for (auto& n : home.receipt_names()) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

TEST_F(Receipts, ReservationFailureRunsNothing) {
    fs::create_directories(home.receipts().parent_path());
    std::ofstream(home.receipts()) << "a file where the folder belongs";
    EXPECT_EQ(
        run(req("k4")),
        (json{{"error",
               "could not reserve the idempotent operation: Not a directory (os error 20)"}}));
    EXPECT_EQ(runs, 0);
}

TEST_F(Receipts, TwoIdenticalRequestsAtOnceRunOnce) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto slow = std::async(std::launch::async, [&] {
        return with_idempotency("exec", req("k5"), home.receipts(), [&](const json&) {
            ++runs;
            entered.set_value();
            released.wait();
            return json{{"code", 0}};
        });
    });
    entered.get_future().wait();
    EXPECT_EQ(run(req("k5")), completion_uncertain());
    release.set_value();
    EXPECT_EQ(slow.get(), (json{{"code", 0}}));
    EXPECT_EQ(run(req("k5")), (json{{"code", 0}}));
    EXPECT_EQ(runs, 1);
}

TEST_F(Receipts, SweepExpiresByAgeOnlyAndTouchesOnlyRecordFiles) {
    fs::create_directories(home.receipts());
    auto now = fs::file_time_type::clock::now();
    auto age = [&](const fs::path& p, std::chrono::seconds s) { fs::last_write_time(p, now - s); };
    // 1030 recent records all stay: there is no count limit.
    for (int i = 0; i < 1030; ++i) {
        auto p = home.receipts() / (std::to_string(i) + (i % 2 ? ".pending" : ".result"));
        std::ofstream(p) << "{}";
        age(p, std::chrono::seconds(i));
    }
    const auto fortnight = std::chrono::seconds(14 * 24 * 3600);
    for (auto name : {"old.pending", "old.result", ".x.result.tmp-1-abc", "notes.txt"}) {
        std::ofstream(home.receipts() / name) << "{}";
        age(home.receipts() / name, fortnight + std::chrono::seconds(1));
    }
    std::ofstream(home.receipts() / "young.result") << "{}";
    age(home.receipts() / "young.result", fortnight - std::chrono::seconds(60));
    fs::create_directories(home.receipts() / "x.result");
    age(home.receipts() / "x.result", fortnight * 2);
    fs::create_symlink(home.receipts() / "old.result", home.receipts() / "link.result");

    EXPECT_EQ(sweep_side_effect_receipts(home.receipts()), 1031u);
    for (auto gone : {"old.pending", "old.result", ".x.result.tmp-1-abc"})
        EXPECT_FALSE(fs::exists(home.receipts() / gone)) << gone;
    for (auto kept : {"notes.txt", "x.result", "young.result", "0.result", "1029.pending"})
        EXPECT_TRUE(fs::exists(home.receipts() / kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(home.receipts() / "link.result"));

    // A request whose own records have aged out runs again.
    run(req("k6"));
    age(record(UNENROLLED_DEVICE, "k6", ".pending"), fortnight + std::chrono::seconds(1));
    age(record(UNENROLLED_DEVICE, "k6", ".result"), fortnight + std::chrono::seconds(1));
    EXPECT_EQ(run(req("k6"))["run"], 2);
}

TEST_F(Receipts, TooManyRecordsRefuseNewSideEffectsButStillReplay) {
    run(req("done"));
    // Fill up to the limit with record files of other requests.
    for (size_t i = 0; i + 1 < MAX_RECEIPT_FILES; ++i)
        std::ofstream(home.receipts() / (std::to_string(i) + ".pending"));
    EXPECT_EQ(run(req("new")), (json{{"error", TOO_MANY_RECEIPTS_ERROR}}));
    EXPECT_FALSE(fs::exists(record(UNENROLLED_DEVICE, "new", ".pending")));
    EXPECT_EQ(run(req("done")), (json{{"ok", true}, {"run", 1}}));
    fs::remove(home.receipts() / "0.pending");
    fs::remove(home.receipts() / "1.pending");
    EXPECT_EQ(run(req("new"))["run"], 2);
}

}  // namespace
}  // namespace zr::fleet
