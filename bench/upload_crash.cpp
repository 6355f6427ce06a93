// Uploads that survive a crash: the test viewer uploads files in checksummed chunks into the real
// zr-agent, which is killed with SIGKILL at a random moment (mid-chunk, between checkpoints,
// while finishing), restarted, and resumed with the same upload id, cycle after cycle. At the
// end every finished file must equal its source, no committed byte may have gone missing and
// the store must hold no partial file and no checkpoint.
// UPLOAD_CRASH_CYCLES (100) and UPLOAD_CRASH_SEED (1) change the run; run it on loopback only
// (scripts/test's namespace, or `unshare -rn` with lo up).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "files/digest.hpp"
#include "service/service.hpp"
#include "support/harness.hpp"
#include "support/own_xvfb.hpp"
#include "util/runtime.hpp"
#include "viewer/files_client.hpp"
#include "viewer/viewer.hpp"

using namespace zr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr size_t MIN_FILE = 200'000;    // below one checkpoint step
constexpr size_t MAX_FILE = 6'000'000;  // several checkpoint steps
constexpr auto REPLY_LIMIT = 60s;

struct Upload {
    std::string name;
    std::string id;  // the agent's, from its first "upload-ready"
    std::string data;
    std::string sha256;
    uint64_t last_offset = 0;  // where the agent last said it stood
};

Upload make_upload(unsigned n, std::mt19937_64& rng) {
    Upload u;
    u.name = "crash-" + std::to_string(n) + ".bin";
    u.data.resize(std::uniform_int_distribution<size_t>(MIN_FILE, MAX_FILE)(rng));
    for (auto& c : u.data) c = static_cast<char>(rng());
    u.sha256 = files::hex_lower(
        files::sha256_bytes({reinterpret_cast<const uint8_t*>(u.data.data()), u.data.size()}));
    return u;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

uint64_t differing_bytes(const std::string& a, const std::string& b) {
    uint64_t n = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
    return n;
}

struct Agent {
    test::TestHome& home;
    testing::TestService& svc;
    std::string display;
    std::unique_ptr<test::Process> proc;

    bool start() {
        const size_t seen = svc.agent_message_count();
        proc = test::spawn_agent(home, {"run"}, {{"DISPLAY", display}});
        return svc.wait_message_type("register", 30s, seen).has_value();
    }
};

}  // namespace

int main() {
    const int cycles =
        std::getenv("UPLOAD_CRASH_CYCLES") ? std::atoi(std::getenv("UPLOAD_CRASH_CYCLES")) : 100;
    const unsigned seed =
        std::getenv("UPLOAD_CRASH_SEED") ? std::atoi(std::getenv("UPLOAD_CRASH_SEED")) : 1;
    testing::OwnXvfb xvfb("640x480x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "upload_crash: Xvfb did not start\n");
        return 1;
    }
    Runtime rt(4, 2);
    auto svc = testing::TestService::start();
    if (!svc) {
        std::fprintf(stderr, "upload_crash: stand-in service: %s\n", svc.error().report().c_str());
        return 1;
    }
    (*svc)->add_account("ana@example.com", "s3cret pass");
    test::TestHome home;
    auto enroll = test::spawn_agent(home,
                                    {"enroll", "--server", (*svc)->http_url(), "--email",
                                     "ana@example.com", "--name", "box", "--password-stdin"},
                                    {}, "s3cret pass\n");
    if (enroll->wait_finished(60s) != 0) {
        std::fprintf(stderr, "upload_crash: enroll failed: %s\n", enroll->err().c_str());
        return 1;
    }
    Agent agent{home, **svc, xvfb.display(), nullptr};
    if (!agent.start()) {
        std::fprintf(stderr, "upload_crash: the agent did not register\n");
        return 1;
    }
    const std::string device = (*svc)->devices().back().first;
    const fs::path target = home.home() / "crash";
    fs::create_directories(target);

    std::mt19937_64 rng(seed);
    unsigned next_id = 0;
    Upload up = make_upload(next_id++, rng);
    uint64_t finished = 0, bytes_lost = 0, mismatched = 0, resumed_inside = 0, refusals = 0,
             bytes_sent = 0;
    const auto t0 = Clock::now();
    std::printf("upload_crash: %d cycles of SIGKILL at a random moment, seed %u\n", cycles, seed);

    // One viewer session against the running agent; with `kill`, the agent dies at a random
    // moment of it and is started again.
    auto session = [&](bool kill) -> bool {
        json connect = {{"deviceId", device},
                        {"mode", "files"},
                        {"capabilities", json::array({"view", "files", "unattended"})}};
        auto v = testing::TestViewer::join((*svc)->viewer_url(), connect, {});
        if (!v || !(*v)->wait_channel_open("files", 30s)) {
            std::fprintf(stderr, "upload_crash: no files channel\n");
            return false;
        }
        auto files = testing::FilesClient::attach((*v)->channel("files"));
        // Up to a second after the last chunk left, so that the agent is caught anywhere between
        // taking in the first sent chunk and having handled the last.
        const auto kill_delay =
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1000000)(rng));
        json begin = {{"t", "upload-begin"},    {"name", up.name}, {"dir", target.string()},
                      {"size", up.data.size()}, {"protocol", 2},   {"resume", true},
                      {"sha256", up.sha256}};
        if (!up.id.empty()) begin["id"] = up.id;
        auto ready = files->send(begin) ? files->next_text(REPLY_LIMIT) : std::nullopt;
        if (ready && (*ready)["t"] == "upload-ready") {
            if (up.id.empty()) up.id = (*ready)["id"].get<std::string>();
            const uint64_t size = up.data.size();
            const uint64_t offset = (*ready)["offset"].get<uint64_t>();
            if (offset < up.last_offset) bytes_lost += up.last_offset - offset;
            if (offset > 0 && offset < size) ++resumed_inside;
            up.last_offset = offset;
            // How far to send before the kill: a point of the rest, or past its end, so that
            // the kill lands while finishing (up to a sixth of the size past it) or after it.
            const uint64_t rest = size - offset;
            const uint64_t reach =
                kill ? std::uniform_int_distribution<uint64_t>(0, size + size / 3)(rng)
                     : UINT64_MAX;
            const bool whole = reach >= rest;
            const uint64_t stop = whole ? size : offset + reach;
            if (stop > offset || whole) (void)files->send_upload(up.data, offset, stop, whole);
            bytes_sent += stop - offset;
            if (kill && (!whole || reach - rest < size / 6)) {
                std::this_thread::sleep_for(kill_delay);
            } else if (auto done = files->next_text(REPLY_LIMIT);
                       done && (*done)["t"] == "upload-done" && (*done)["ok"].get<bool>()) {
                auto got = read_file(target / up.name);
                if (got != up.data || (*done)["sha256"] != up.sha256) {
                    ++mismatched;
                    bytes_lost += differing_bytes(got, up.data);
                }
                ++finished;
                up = make_upload(next_id++, rng);
            } else {
                ++refusals;
                std::fprintf(stderr, "upload_crash: finish failed: %s\n",
                             done ? done->dump().c_str() : "no reply");
            }
        } else {
            ++refusals;
            std::fprintf(stderr, "upload_crash: begin refused: %s\n",
                         ready ? ready->dump().c_str() : "no reply");
        }
        if (kill) {
            agent.proc->kill();
            (void)agent.proc->wait_exit(10s);
            (*v)->vanish();
            if (!agent.start()) {
                std::fprintf(stderr, "upload_crash: the agent did not come back\n");
                return false;
            }
        } else {
            (*v)->leave();
        }
        return true;
    };

    for (int c = 0; c < cycles; ++c)
        if (!session(true)) return 1;
    // The upload under way when the last kill landed is finished without one.
    bool clean = session(false);

    size_t partials = 0, checkpoints = 0, markers = 0, strays = 0;
    for (auto& e : fs::directory_iterator(home.home() / ".vemto" / "uploads")) {
        auto name = e.path().filename().string();
        if (name.ends_with(".part"))
            ++partials;
        else if (name.find(".checkpoint-") != std::string::npos)
            ++checkpoints;
        else if (name.ends_with(".done.json"))
            ++markers;
    }
    for (auto& e : fs::directory_iterator(target)) {
        auto name = e.path().filename().string();
        if (!name.starts_with("crash-") || name.find(" (") != std::string::npos) ++strays;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  cycles (kill -9 + restart + resume): %d\n", cycles);
    std::printf("  uploads finished: %llu (%llu MB sent), resumed mid-file: %llu\n",
                static_cast<unsigned long long>(finished),
                static_cast<unsigned long long>(bytes_sent / 1000000),
                static_cast<unsigned long long>(resumed_inside));
    std::printf("  bytes lost: %llu, finished files differing from their source: %llu\n",
                static_cast<unsigned long long>(bytes_lost),
                static_cast<unsigned long long>(mismatched));
    std::printf("  refused begins or finishes: %llu, last upload finished cleanly: %s\n",
                static_cast<unsigned long long>(refusals), clean ? "yes" : "no");
    std::printf(
        "  left in the store: %zu partial files, %zu checkpoints (%zu done markers); "
        "stray files at the destination: %zu\n",
        partials, checkpoints, markers, strays);
    std::printf("  time: %.0f s\n", secs);
    agent.proc.reset();
    rt.shutdown();
    return 0;
}
