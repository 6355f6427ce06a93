#include "roof/cli.hpp"

#include <limits>

#include "util/build_info.hpp"
#include "util/env.hpp"
#include "util/numbers.hpp"

namespace zr {

std::string version_line() {
    std::string version = app_version();
    std::string build = app_build();
    return "zr-agent " + (version.empty() ? std::string("unknown") : version) + " (build " +
           (build.empty() ? std::string("unknown") : build) + ", commit " + git_commit() + ")";
}

std::string usage_text() {
    return "usage: zr-agent [command]\n"
           "\n"
           "  run                   stay online for this PC's account (the default)\n"
           "  enroll --server URL --email EMAIL [--name NAME] --password-stdin\n"
           "                        add this PC to an account; the password is read from\n"
           "                        standard input\n"
           "  mayday --url WSS_URL [--access view|control]\n"
           "                        one support invitation (also \"sos\")\n"
           "  fleet [OPERATION [JSON_ARGUMENTS]]\n"
           "                        run one fleet operation here (default \"stats\")\n"
           "  netcheck              check the network path to this PC\n"
           "  displays              list the displays\n"
           "  selftest              test the video encoder\n"
           "  stream-test [SECONDS [MONITOR]]\n"
           "                        test the video stream\n"
           "  version, -V, --version\n"
           "                        print the version\n"
           "  -h, --help            print this text\n";
}

std::optional<std::string> arg_at(const std::vector<std::string>& args, size_t i) {
    if (i < args.size()) return args[i];
    return std::nullopt;
}

std::optional<std::pair<uint32_t, uint32_t>> mfprobe_size(const std::vector<std::string>& args) {
    auto w = parse_u32_option(arg_at(args, 2));
    auto h = parse_u32_option(arg_at(args, 3));
    if (w && h) return std::pair{*w, *h};
    return std::nullopt;
}

FleetCommand fleet_command(const std::vector<std::string>& args) {
    FleetCommand c{arg_at(args, 2).value_or("stats"), json::object()};
    if (auto a = arg_at(args, 3)) {
        if (auto v = parse_json(*a)) c.args = std::move(*v);
    }
    return c;
}

StreamTestCommand stream_test_command(const std::vector<std::string>& args) {
    StreamTestCommand c;
    if (auto s = parse_u64_option(arg_at(args, 2))) c.seconds = *s;
    if (auto m = parse_u64_option(arg_at(args, 3))) c.monitor = *m;
    return c;
}

}  // namespace zr
