// zr-test-service: the stand-in service as a program, for scripts, the demo and browser tests.
//   zr-test-service [--host H] [--port N] [--account EMAIL PASSWORD]... [--device ID KEY]...
//                   [--static URL_PREFIX DIR]... [--rpc-limit-ms N] [--verbose]
// Prints its base address ("http://127.0.0.1:PORT") as the first line on standard output once it
// listens, then runs until SIGINT or SIGTERM. With --verbose every agent message is printed too.
// --rpc-limit-ms: how long an agent has to answer one fleet request (30000 unless given).
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "service/service.hpp"
#include "service/viewer_page.hpp"

namespace {

int usage(const char* why) {
    std::fprintf(stderr,
                 "zr-test-service: %s\nuse: zr-test-service [--host H] [--port N] "
                 "[--account EMAIL PASSWORD]... [--device ID KEY]... [--static PREFIX DIR]... "
                 "[--rpc-limit-ms N] [--verbose]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    zr::testing::ServiceOptions opts;
    std::vector<std::pair<std::string, std::string>> accounts, devices, dirs;
    bool verbose = false;
    std::optional<unsigned> rpc_limit_ms;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&](int n) { return i + n < argc; };
        if (a == "--host" && need(1)) {
            opts.host = argv[++i];
        } else if (a == "--port" && need(1)) {
            std::string v = argv[++i];
            unsigned p = 0;
            auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
            if (ec != std::errc() || ptr != v.data() + v.size() || p > 65535)
                return usage("bad --port");
            opts.port = static_cast<uint16_t>(p);
        } else if (a == "--account" && need(2)) {
            accounts.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (a == "--device" && need(2)) {
            devices.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (a == "--static" && need(2)) {
            dirs.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (a == "--rpc-limit-ms" && need(1)) {
            std::string v = argv[++i];
            unsigned ms = 0;
            auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
            if (ec != std::errc() || ptr != v.data() + v.size() || ms == 0)
                return usage("bad --rpc-limit-ms");
            rpc_limit_ms = ms;
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            return usage(("unknown or incomplete option " + a).c_str());
        }
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the service's thread starts

    auto svc = zr::testing::TestService::start(opts);
    if (!svc) {
        std::fprintf(stderr, "zr-test-service: %s\n", svc.error().text().c_str());
        return 1;
    }
    for (auto& [e, p] : accounts) (*svc)->add_account(e, p);
    for (auto& [d, k] : devices) (*svc)->add_device(d, k);
    for (auto& [p, d] : dirs) (*svc)->serve_dir(p, d);
    if (rpc_limit_ms) (*svc)->fleet().set_rpc_limit(std::chrono::milliseconds(*rpc_limit_ms));
    (*svc)->add_page(std::string(zr::testing::VIEWER_PAGE_PATH), "text/html; charset=utf-8",
                     std::string(zr::testing::viewer_page_html()));
    std::printf("%s\n", (*svc)->http_url().c_str());
    std::fflush(stdout);

    std::atomic<bool> done{false};
    std::thread printer;
    if (verbose) {
        printer = std::thread([&] {
            size_t next = 0;
            while (!done) {
                auto i = (*svc)->wait_agent_message([](const auto&) { return true; },
                                                    std::chrono::milliseconds(200), next);
                if (!i) continue;
                auto all = (*svc)->agent_messages();
                for (; next < all.size(); ++next)
                    std::printf("agent %s: %s\n", all[next].device_id.c_str(),
                                zr::to_compact(all[next].msg).c_str());
                std::fflush(stdout);
            }
        });
    }

    int sig = 0;
    sigwait(&set, &sig);
    done = true;
    if (printer.joinable()) printer.join();
    (*svc)->stop();
    return 0;
}
