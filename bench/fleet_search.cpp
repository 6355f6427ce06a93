// Fleet search beside `find -iname` on the same tree: a made home folder of 100,000 files in
// 1,000 folders three levels deep (FLEET_SEARCH_FILES changes the count), searched for a name
// a few dozen of them hold, so both walk the whole tree. Prints the median of several runs of
// each, the ratio, and what the search reported.
#include "fleet/fleet_search.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_runner.hpp"

using namespace zr;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t DEFAULT_FILES = 100'000;
constexpr int BRANCHES = 10;          // folders per level: 10 x 10 x 10 leaf folders
constexpr uint64_t HIT_EVERY = 2001;  // one file name in this many holds the query
constexpr int RUNS = 7;
constexpr const char* QUERY = "needle";
constexpr double GOAL = 1.5;

uint64_t file_count() {
    const char* v = std::getenv("FLEET_SEARCH_FILES");
    if (!v) return DEFAULT_FILES;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    return (end && *end == '\0' && n > 0) ? n : DEFAULT_FILES;
}

// Returns the number of files whose name holds the query.
uint64_t make_tree(const fs::path& root, uint64_t files) {
    std::vector<fs::path> leaves;
    for (int a = 0; a < BRANCHES; ++a)
        for (int b = 0; b < BRANCHES; ++b)
            for (int c = 0; c < BRANCHES; ++c)
                leaves.push_back(root / ("Projects-" + std::to_string(a)) /
                                 ("Year " + std::to_string(2000 + b)) /
                                 ("batch_" + std::to_string(c)));
    for (auto& l : leaves) fs::create_directories(l);
    uint64_t hits = 0;
    for (uint64_t i = 0; i < files; ++i) {
        bool hit = i % HIT_EVERY == 0;
        hits += hit;
        std::string name = (hit ? "Old-NEEDLE-" : "Report ") + std::to_string(i) + ".txt";
        int fd = ::open((leaves[i % leaves.size()] / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC,
                        0600);
        if (fd < 0) return 0;
        ::close(fd);
    }
    return hits;
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string tmpl = (fs::temp_directory_path() / "zr-fleet-search-bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path root = tmpl;
    const uint64_t files = file_count();
    auto made = Clock::now();
    const uint64_t expected = make_tree(root, files);
    std::printf("tree: %llu files in %d folders, made in %.1f s\n",
                static_cast<unsigned long long>(files), BRANCHES * BRANCHES * BRANCHES,
                std::chrono::duration<double>(Clock::now() - made).count());
    // The search walks the fleet home folder.
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", root.c_str(), 1);

    const json args{{"q", QUERY}, {"limit", 100}};
    const std::vector<std::string> find{"find", root.string(), "-iname",
                                        std::string("*") + QUERY + "*"};
    auto runner = platform::system_process_runner();
    json reply;
    std::vector<double> search_ms, find_ms;
    size_t find_lines = 0;
    int rc = 0;
    // The first round warms the caches and is not counted.
    for (int run = 0; run <= RUNS; ++run) {
        auto t0 = Clock::now();
        reply = fleet::fleet_search(args);
        auto t1 = Clock::now();
        auto out = runner->run(find);
        auto t2 = Clock::now();
        if (!out || !out->success()) {
            std::printf("find failed\n");
            rc = 1;
            break;
        }
        find_lines = static_cast<size_t>(std::count(out->out.begin(), out->out.end(), '\n'));
        if (run == 0) continue;
        search_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        find_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    if (rc == 0) {
        double s = median_ms(search_ms), f = median_ms(find_ms);
        std::printf("fleet search: %.1f ms, find -iname: %.1f ms (medians of %d)\n", s, f, RUNS);
        std::printf("ratio: %.2fx (goal <= %.1fx)\n", s / f, GOAL);
        std::printf(
            "search: %zu hits, %llu entries scanned, truncated %s; find: %zu names; "
            "expected %llu\n",
            reply["hits"].size(), static_cast<unsigned long long>(reply["scanned"].get<uint64_t>()),
            reply["truncated"].get<bool>() ? "yes" : "no", find_lines,
            static_cast<unsigned long long>(expected));
        if (reply["hits"].size() != expected || find_lines != expected) rc = 1;
    }
    fs::remove_all(root);
    return rc;
}
