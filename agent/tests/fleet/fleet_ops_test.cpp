// In-process checks of the fleet operations where the binary cannot reach: requests larger
// than a command line, the clipboard and printer through fakes, wake packets to loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "control/printing.hpp"
#include "files/print_spool.hpp"
#include "fleet/fleet_fixture.hpp"
#include "fleet/fleet_received.hpp"
#include "fleet/fleet_status.hpp"
#include "fleet/network_identity.hpp"
#include "fleet/receipts.hpp"
#include "fleet/side_effects.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/recording_runner.hpp"
#include "session/receipt.hpp"
#include "util/base64.hpp"

namespace zr::fleet {
namespace {

using test::FleetHome;
namespace fs = std::filesystem;

json keyed(json args, std::string key = "k") {
    args["idempotencyKey"] = std::move(key);
    return args;
}

TEST(FleetReceived, LenientBase64AndFileNames) {
    struct B64 {
        std::string text;
        std::optional<std::string> bytes;
    };
    const B64 b64[] = {{"QQ==", "A"},
                       {"QQ", "A"},
                       {"QQ=", "A"},
                       {"Q", ""},
                       {"", ""},
                       {"QU\r\nJD", "ABC"},
                       {"=Q=Q=", "A"},
                       {"QQ Q", std::nullopt},
                       {"QQ\tQ", std::nullopt},
                       {"a-_b", std::nullopt},
                       {"aGk+/w==", "hi>\xff"}};
    for (auto& c : b64) EXPECT_EQ(lenient_base64_decode(c.text), c.bytes) << c.text;

    struct Name {
        json name;
        std::string file;
    };
    const Name names[] = {{"report.pdf", "report.pdf"},
                          {"reports\\q3.pdf", "q3.pdf"},
                          {"C:q3.pdf", "q3.pdf"},
                          {"a/b/", "b"},
                          {"..\\..\\Windows\\x.dll", "x.dll"},
                          {"/etc/passwd", "passwd"},
                          {"..", "file"},
                          {".", "file"},
                          {"./", "file"},
                          {"", "file"},
                          {"C:", "file"},
                          {"/", "file"},
                          {"a/..", "file"},
                          {"a/./", "a"},
                          {5, "file"},
                          {nullptr, "file"},
                          {std::string("a\0b", 3), "file"}};
    for (auto& c : names) EXPECT_EQ(received_file_name(c.name, "file"), c.file) << c.name.dump();
}

TEST(FleetReceived, DirectTransferLimitForWriteAndPrint) {
    FleetHome home;
    platform::fake::ScopedRunner runner;
    std::string at_limit(DIRECT_TRANSFER_MAX_BYTES, 'z');
    auto wrote = fleet_write(keyed({{"name", "big.bin"}, {"b64", base64_encode(at_limit)}}, "w1"),
                             home.receipts());
    EXPECT_EQ(wrote["bytes"], DIRECT_TRANSFER_MAX_BYTES);
    EXPECT_EQ(fs::file_size(home.downloads() / "big.bin"), DIRECT_TRANSFER_MAX_BYTES);
    const json over{
        {"error", "over the 12.0 MB direct-transfer limit; use resumable transfer instead"}};
    std::string b64_over = base64_encode(at_limit + "z");
    EXPECT_EQ(fleet_write(keyed({{"b64", b64_over}}, "w2"), home.receipts()), over);
    EXPECT_EQ(fleet_print(keyed({{"b64", b64_over}}, "p1"), home.receipts()), over);
    EXPECT_FALSE(fs::exists(home.downloads() / "file"));
    EXPECT_TRUE(runner->calls().empty());
}

TEST(FleetReceived, PrintSpoolsAndNamesOnlyListedPrinters) {
    FleetHome home;
    home.env.set("XDG_CACHE_HOME", (home.dir() / ".cache").string());
    platform::fake::ScopedRunner runner;
    runner->script("lpstat", {0, 0, "office\nlab\n", {}});
    auto reply = fleet_print(keyed({{"b64", "aGk="}, {"printer", "lab"}, {"copies", -2}}, "p1"),
                             home.receipts());
    EXPECT_EQ(reply, (json{{"detail", "Sent to the printer."},
                           {"name", "document"},
                           {"ok", true},
                           {"state", "unknown"}}));
    auto spooled = print_spool_dir() / "document";
    EXPECT_EQ(FleetHome::read(spooled), "hi");
    auto calls = runner->argvs();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"lp", "-d", "lab", "--", spooled.string()}));
    // A printer name the system does not list never reaches lp; the default needs no name.
    size_t before = runner->calls().size();
    EXPECT_EQ(fleet_print(keyed({{"b64", "aGk="}, {"printer", "-o evil"}}, "p2"), home.receipts()),
              (json{{"error", "there is no printer named \"-o evil\""}}));
    for (size_t i = before; i < runner->calls().size(); ++i)
        EXPECT_NE(runner->calls()[i].argv[0], "lp");
    EXPECT_EQ(fleet_print(keyed({{"b64", "aGk="}, {"name", "x/r.txt"}, {"printer", ""}}, "p3"),
                          home.receipts())["name"],
              "r.txt");
    EXPECT_EQ(runner->argvs().back(),
              (std::vector<std::string>{"lp", "--", (print_spool_dir() / "r.txt").string()}));
    runner->script("lp", {1, 0, {}, "lp: Error - no default destination\n"});
    EXPECT_EQ(fleet_print(keyed({{"b64", "aGk="}}, "p4"), home.receipts()),
              (json{{"error", "lp: Error - no default destination"}}));
    EXPECT_EQ(FleetHome::read(print_spool_dir() / "document (1)"), "hi");
}

TEST(FleetClip, TextLimitsAndReplay) {
    FleetHome home;
    auto cb = std::make_shared<platform::fake::FakeClipboard>();
    auto previous = platform::set_clipboard(cb);
    std::string at_limit(CLIP_MAX_BYTES, 'c');
    EXPECT_EQ(fleet_clip(keyed({{"text", at_limit}}, "c1"), home.receipts()),
              (json{{"chars", CLIP_MAX_BYTES}, {"ok", true}}));
    EXPECT_EQ(cb->read_text().value_or(""), at_limit);
    std::string three_byte_chars;
    for (int i = 0; i < 100'000; ++i) three_byte_chars += "€";
    for (auto& text : {at_limit + "c", three_byte_chars})
        EXPECT_EQ(fleet_clip(keyed({{"text", text}}, "c2" + std::to_string(text.size())),
                             home.receipts()),
                  (json{{"error", "that's too much text for a clipboard"}}));
    EXPECT_EQ(cb->read_text().value_or(""), at_limit);
    EXPECT_EQ(fleet_clip(keyed({{"text", "😀"}}, "c3"), home.receipts()),
              (json{{"chars", 1}, {"ok", true}}));
    EXPECT_EQ(fleet_clip(keyed({{"text", ""}}, "c4"), home.receipts()),
              (json{{"chars", 0}, {"ok", true}}));
    EXPECT_EQ(cb->read_text().value_or("?"), "");
    for (json text : {json(5), json(nullptr)})
        EXPECT_EQ(fleet_clip(keyed({{"text", text}}, "c5" + text.dump()), home.receipts()),
                  (json{{"error", "no text"}}));
    // The user copies something else; a repeat of the request leaves it alone.
    cb->copy_text("mine");
    EXPECT_EQ(fleet_clip(keyed({{"text", "😀"}}, "c3"), home.receipts()),
              (json{{"chars", 1}, {"ok", true}}));
    EXPECT_EQ(cb->read_text().value_or(""), "mine");
    cb->fail_next_writes(100);
    EXPECT_EQ(fleet_clip(keyed({{"text", "x"}}, "c6"), home.receipts()),
              (json{{"error",
                     "Unknown error while interacting with the clipboard: Could not place the "
                     "specified text to the clipboard"}}));
    platform::set_clipboard(previous);
}

TEST(FleetWake, MagicPacketReachesALoopbackListener) {
    EXPECT_EQ(keep_hex_digits("0x1F-zz"), "01F");
    auto packet = magic_packet("0a1B2c3D4e5F");
    ASSERT_EQ(packet.size(), MAGIC_PACKET_BYTES);
    EXPECT_EQ(packet.substr(0, 6), std::string(6, '\xff'));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(packet.substr(6 + 6 * i, 6), "\x0a\x1b\x2c\x3d\x4e\x5f") << i;

    int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    uint16_t port = ntohs(sa.sin_port);
    set_wake_plan_source([port] {
        return WakePlan{"127.0.0.1",
                        {{"127.0.0.1", port}, {"localhost", port}, {"no-such-host.invalid", port}}};
    });
    FleetHome home;
    for (std::string mac :
         {"0A-1B-2C-3D-4E-5F", "0a:1b:2c:3d:4e:5f", "0a1b.2c3d.4e5f", "0A1B2C3D4E5F"}) {
        auto reply = fleet_wake(keyed({{"mac", mac}}, mac), home.receipts());
        EXPECT_EQ(reply, (json{{"from", "127.0.0.1"}, {"mac", mac}, {"sent", 2}})) << mac;
        for (int i = 0; i < 2; ++i) {
            pollfd p{listener, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
            char buf[256];
            EXPECT_EQ(std::string(buf, static_cast<size_t>(::recv(listener, buf, sizeof buf, 0))),
                      packet);
        }
    }
    for (json mac : {json("MAC 0A-1B-2C-3D-4E-5F"), json("0A1B2C3D4E5"), json(""), json(nullptr)}) {
        std::string shown = mac.is_string() ? mac.get<std::string>() : "";
        EXPECT_EQ(fleet_wake(keyed({{"mac", mac}}, "bad" + mac.dump()), home.receipts()),
                  (json{{"error", "'" + shown + "' is not a MAC address"}}));
    }
    set_wake_plan_source([] { return WakePlan{"", {{"no-such-host.invalid", 9}}}; });
    EXPECT_EQ(fleet_wake(keyed({{"mac", "0a1b2c3d4e5f"}}, "none"), home.receipts()),
              (json{{"error", "no magic packet could be sent"}}));
    set_wake_plan_source(nullptr);
    ::close(listener);
}

TEST(FleetWake, PlanFollowsAddressAndPrefixLength) {
    using T = WakeTarget;
    auto plan = wake_plan_for({"aa:bb:cc:dd:ee:ff", "192.168.1.23", 24});
    EXPECT_EQ(plan.from, "192.168.1.23");
    EXPECT_EQ(plan.targets, (std::vector<T>{{"255.255.255.255", 9},
                                            {"255.255.255.255", 7},
                                            {"192.168.1.255", 9},
                                            {"192.168.1.255", 7}}));
    EXPECT_EQ(wake_plan_for({"", "10.20.30.40", 16}).targets[2], (T{"10.20.255.255", 9}));
    EXPECT_EQ(wake_plan_for({"", "172.16.5.9", 22}).targets[3], (T{"172.16.7.255", 7}));
    EXPECT_EQ(wake_plan_for({"", "10.0.0.1", 32}).targets[2], (T{"10.0.0.1", 9}));
    auto bare = wake_plan_for({"", "", 0});
    EXPECT_EQ(bare.from, "");
    EXPECT_EQ(bare.targets.size(), 2u);
    EXPECT_EQ(wake_plan_for({"", "not an address", 24}).targets.size(), 2u);
}

TEST(FleetStatus, VersionTextMemoryAndBattery) {
    struct System {
        std::string release_file, kernel, named;
    } systems[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
         "VERSION_ID=\"12\"\n",
         "6.1.0-18-amd64", "Debian GNU/Linux 12 (kernel 6.1.0-18-amd64)"},
        {"ID=arch\nNAME=Arch\\ Linux\n", "6.9.1-arch1", "Arch Linux (kernel 6.9.1-arch1)"},
        {"NAME='Alpine \\ Linux'\nVERSION_ID=3.19", "", "Alpine \\ Linux 3.19"},
        {"NAME=\"\"\nVERSION_ID=\n", "5.10.0", "Linux (kernel 5.10.0)"},
        {"", "", "Linux"},
    };
    for (const auto& s : systems) EXPECT_EQ(os_text(s.release_file, s.kernel), s.named) << s.named;
    EXPECT_EQ(memory_text(0), "0 K");
    EXPECT_EQ(memory_text(999), "999 K");
    EXPECT_EQ(memory_text(1000), "1,000 K");
    EXPECT_EQ(memory_text(1234567), "1,234,567 K");
    EXPECT_EQ(program_stem("C:/Windows/notepad.exe"), "notepad");
    EXPECT_EQ(program_stem("/usr/bin/xterm"), "xterm");
    EXPECT_EQ(program_stem("/opt/.hidden"), ".hidden");
    EXPECT_EQ(program_stem("/opt/a.b.c"), "a.b");

    FleetHome home;
    // This system, by its kernel's own release.
    utsname un{};
    ASSERT_EQ(::uname(&un), 0);
    auto os = fleet_stats(json())["os"].get<std::string>();
    EXPECT_TRUE(os.ends_with(std::string(" (kernel ") + un.release + ")")) << os;

    auto supply = [&](const std::string& name, std::map<std::string, std::string> files) {
        for (auto& [f, v] : files) home.file("ps/" + name + "/" + f, v + "\n");
    };
    auto dir = (home.dir() / "ps").string();
    EXPECT_EQ(battery_status(dir), nullptr);  // no folder at all
    supply("AC", {{"type", "Mains"}, {"online", "1"}});
    EXPECT_EQ(battery_status(dir), nullptr);  // a desktop: no battery
    supply("BAT0", {{"type", "Battery"}, {"capacity", "57"}, {"status", "Discharging"}});
    EXPECT_EQ(battery_status(dir), (json{{"charging", true}, {"percent", 57}}));
    supply("AC", {{"type", "Mains"}, {"online", "0"}});
    EXPECT_EQ(battery_status(dir), (json{{"charging", false}, {"percent", 57}}));
    supply("BAT0", {{"type", "Battery"}, {"capacity", "unknown"}});
    EXPECT_EQ(battery_status(dir), nullptr);
}

TEST(FleetExec, OutputText) {
    EXPECT_EQ(exec_output_text("ok\n", false), "ok\n");
    EXPECT_EQ(exec_output_text("a\xff"
                               "b",
                               false),
              "a\uFFFD"
              "b");
    EXPECT_EQ(exec_output_text("x", true), "x\n\u2026(truncated)");
}

// The service's power and update requests: a line in every live session's receipt, one power
// command, one bridge line, each once per key.
TEST(FleetPower, ReceiptLinesPowerCommandAndOnceOnly) {
    FleetHome home;
    platform::fake::ScopedRunner runner;
    open_session_receipt("sess-aaaa-1");
    open_session_receipt("sess-aaaa-2");
    json args{{"action", "lock"}, {"idempotencyKey", "p1"}, {"_idempotencyNamespace", ""}};
    EXPECT_EQ(fleet_power_request(args, {"sess-aaaa-1", "sess-aaaa-2", "gone"}, "lock"),
              (json{{"ok", true}}));
    EXPECT_EQ(fleet_power_request(args, {"sess-aaaa-1", "sess-aaaa-2"}, "lock"),
              (json{{"ok", true}}));
    ASSERT_EQ(runner->calls().size(), 1u);
    EXPECT_EQ(runner->calls()[0].argv[0], "loginctl");
    json other = args;
    other["action"] = "shutdown";
    EXPECT_EQ(fleet_power_request(other, {}, "shutdown"), idempotency_conflict());
    // Unknown words are refused before anything is reserved.
    json dance{{"action", "dance"}, {"idempotencyKey", "p2"}, {"_idempotencyNamespace", ""}};
    EXPECT_EQ(fleet_power_request(dance, {"sess-aaaa-1"}, "dance"),
              (json{{"error", "unknown power action"}}));
    EXPECT_EQ(fleet_power_request({{"action", "lock"}, {"idempotencyKey", ""}}, {}, "lock"),
              (json{{"error", KEY_REQUIRED_ERROR}}));
    EXPECT_EQ(runner->calls().size(), 1u);
    EXPECT_EQ(home.receipt_names().size(), 2u);  // one receipt: pending and result

    receipt_log().close("sess-aaaa-1", home.dir());
    receipt_log().close("sess-aaaa-2", home.dir());
    std::string text = FleetHome::read(home.dir() / std::string(RECEIPT_FILE_NAME));
    size_t count = 0;
    for (size_t at = 0; (at = text.find("Used lock on this computer.", at)) != std::string::npos;
         ++at)
        ++count;
    EXPECT_EQ(count, 2u) << text;
    EXPECT_EQ(text.find("dance"), std::string::npos);

    json update{{"idempotencyKey", "u1"}, {"_idempotencyNamespace", "svc"}};
    EXPECT_EQ(fleet_update_request(update), (json{{"ok", true}}));
    EXPECT_EQ(fleet_update_request(update), (json{{"ok", true}}));
    EXPECT_EQ(fleet_update_request({{"idempotencyKey", ""}}),
              (json{{"error", KEY_REQUIRED_ERROR}}));
}

}  // namespace
}  // namespace zr::fleet
